// The readiness of the three modules (transcription, translation while it is
// on, summaries), read as polled resources, with one refresh for all.
import { api } from "@/lib/api";
import { usePolledResource } from "./usePolledResource";

export function useSetupStatuses(translationOn: boolean) {
  const stt = usePolledResource(api.sttStatus);
  const translation = usePolledResource(api.translationStatus, { enabled: translationOn });
  const summary = usePolledResource(api.summaryStatus);
  const refresh = () => {
    stt.refresh();
    if (translationOn) translation.refresh();
    summary.refresh();
  };
  return { stt, translation, summary, refresh };
}
