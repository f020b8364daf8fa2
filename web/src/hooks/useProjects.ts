// The shared project list, watched while the view is shown.
import { useEffect, useSyncExternalStore } from "react";
import { getProjects, subscribeProjects, watchProjects } from "@/lib/stores";
import type { Project } from "@/lib/types";

export function useProjects(): Project[] | undefined {
  useEffect(watchProjects, []);
  return useSyncExternalStore(subscribeProjects, getProjects);
}
