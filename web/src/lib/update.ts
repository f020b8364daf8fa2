// The update store shared by the update banner and the updates settings page.
import { translate } from "@/i18n";
import { bestEffort, desktop, onShellEvent, type UpdateStatus } from "./desktop";
import { errorText } from "./api";

export type UpdatePhase = "idle" | "downloading" | "cancelling" | "confirm" | "applying";

export interface UpdateState {
  phase: UpdatePhase;
  error?: string;
  notice?: string;
  status?: UpdateStatus;
}

let state: UpdateState = { phase: "idle" };
const listeners = new Set<() => void>();

function set(next: Partial<UpdateState>) {
  state = { ...state, ...next };
  listeners.forEach((l) => l());
}

const busy = (p: UpdatePhase) => p === "downloading" || p === "cancelling" || p === "applying";

export function receiveUpdateStatus(payload: unknown) {
  const p: unknown = Array.isArray(payload) ? payload[0] : payload;
  if (p === null || typeof p !== "object") return;
  if (busy(state.phase)) set({ status: p as UpdateStatus });
  else set({ status: p as UpdateStatus, phase: "idle", error: undefined, notice: undefined });
}

let started = false;
export function startUpdateStore() {
  if (started) return;
  started = true;
  onShellEvent("update:available", receiveUpdateStatus);
}

export const updateActions = {
  download: async () => {
    if (busy(state.phase)) return;
    set({ phase: "downloading", error: undefined, notice: undefined });
    try {
      const r = await desktop.downloadUpdate();
      if (r && r.cancelled === true) set({ phase: "idle", notice: translate("updateBanner.downloadCancelled") });
      else set({ phase: "confirm" });
    } catch (e) {
      set({ phase: "idle", error: errorText(e) });
    }
  },
  cancel: async () => {
    if (state.phase !== "downloading") return;
    set({ phase: "cancelling" });
    try {
      await desktop.cancelDownload();
    } catch {
      if (getUpdateState().phase === "cancelling")
        set({ phase: "downloading", error: translate("updateBanner.cancelFailed") });
    }
  },
  apply: async () => {
    if (state.phase !== "confirm") return;
    set({ phase: "applying" });
    try {
      await desktop.applyUpdate();
    } catch (e) {
      set({ phase: "confirm", error: errorText(e) });
    }
  },
  openDownload: async () => {
    set({ error: undefined, notice: undefined });
    try {
      await desktop.openUpdateDownload();
      set({ notice: translate("updateBanner.downloadMacNote") });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },
  reset: () => {
    set({ phase: "idle", error: undefined, notice: undefined });
  },
  dismiss: () => {
    set({ status: undefined });
    void bestEffort(desktop.deferUpdate());
  },
};

export function getUpdateState(): UpdateState {
  return state;
}

export function subscribeUpdates(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

// An absolute address with one of the schemes and a host.
export function hasAllowedScheme(text: string | null | undefined, schemes: readonly string[]): boolean {
  if (typeof text !== "string") return false;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  const wanted = schemes.map((s) => (s.endsWith(":") ? s : s + ":").toLowerCase());
  return wanted.includes(url.protocol.toLowerCase()) && url.host !== "";
}
