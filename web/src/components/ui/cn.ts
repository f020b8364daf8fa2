import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names, dropping empty ones; of two Tailwind classes that set the
// same property, the later one wins.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
