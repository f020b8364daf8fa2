// The page's copy of the settings (see configState in lib/stores).
import { useSyncExternalStore } from "react";
import { ensureConfigLoaded, getConfigState, subscribeConfig, type ConfigState } from "@/lib/stores";

export function useConfigState(): ConfigState {
  ensureConfigLoaded();
  return useSyncExternalStore(subscribeConfig, getConfigState);
}
