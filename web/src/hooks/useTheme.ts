// The theme preference, the theme it resolves to, and the setter.
import { useSyncExternalStore } from "react";
import { getThemeState, setThemePref, subscribeTheme, type ResolvedTheme, type ThemePref } from "@/lib/theme";

export function useTheme(): { pref: ThemePref; resolved: ResolvedTheme; setPref: (p: ThemePref) => void } {
  const s = useSyncExternalStore(subscribeTheme, getThemeState);
  return { ...s, setPref: setThemePref };
}
