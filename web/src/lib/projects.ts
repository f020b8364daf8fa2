// The page's side of the project-tag rule: a project is a meeting tag
// "project:" + name, compared case-insensitively, white space collapsed.
import type { Project } from "./types";

export function normalizeProject(name: string): string {
  return name.trim().replace(/\s+/gu, " ");
}

export function projectKey(name: string): string {
  return normalizeProject(name).toLowerCase();
}

const prefix = "project:";

export function isProjectTag(tag: string): boolean {
  return tag.trim().slice(0, prefix.length).toLowerCase() === prefix;
}

function nameOfTag(tag: string): string {
  return normalizeProject(tag.trim().slice(prefix.length));
}

export function projectOf(tags: readonly string[] | null | undefined): string {
  for (const t of tags ?? []) {
    if (!isProjectTag(t)) continue;
    const n = nameOfTag(t);
    if (n) return n;
  }
  return "";
}

export function withoutProject(tags: readonly string[] | null | undefined): string[] {
  return (tags ?? []).filter((t) => !isProjectTag(t));
}

export function withProject(tags: readonly string[] | null | undefined, name: string): string[] {
  const rest = withoutProject(tags);
  const n = normalizeProject(name);
  return n ? [prefix + n, ...rest] : rest;
}

export function findProject<T extends Pick<Project, "name">>(list: readonly T[], name: string): T | undefined {
  const k = projectKey(name);
  return list.find((p) => projectKey(p.name) === k);
}

// Valid new project name: 1 to 80 characters after normalising.
export function validProjectName(name: string): boolean {
  const n = [...normalizeProject(name)].length;
  return n >= 1 && n <= 80;
}

const colours: readonly (readonly [string, string])[] = [
  ["text-orange-700", "dark:text-orange-400"],
  ["text-teal-700", "dark:text-teal-300"],
  ["text-amber-700", "dark:text-amber-300"],
  ["text-sky-700", "dark:text-sky-300"],
  ["text-rose-700", "dark:text-rose-300"],
  ["text-lime-700", "dark:text-lime-300"],
  ["text-violet-600", "dark:text-violet-300"],
  ["text-fuchsia-700", "dark:text-fuchsia-300"],
];

export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// The colour pair (light / dark text classes) of a project, drawn as currentColor.
export function projectColor(name: string): string {
  const [light, dark] = colours[fnv1a(projectKey(name)) % colours.length];
  return `${light} ${dark}`;
}
