// The update store's state with its operations.
import { useSyncExternalStore } from "react";
import { getUpdateState, subscribeUpdates, updateActions, type UpdateState } from "@/lib/update";

export function useUpdateStore(): UpdateState & typeof updateActions {
  const s = useSyncExternalStore(subscribeUpdates, getUpdateState);
  return { ...s, ...updateActions };
}
