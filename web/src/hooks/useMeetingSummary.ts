// Creating or redoing a meeting's summary: the summary status (read while the
// meeting has ended without one), the refine request, the cloud consent it
// may ask for, and the switch to Parlox Cloud from the set-up card. The error
// of the last failed action says whether the summaries settings can fix it.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, asSentence, errorText, RefineError } from "@/lib/api";
import { offersSummarySettings, refineErrorText } from "@/lib/meetingDetail";
import type { Meeting, RefinedMeeting, Settings, SummaryStatus } from "@/lib/types";
import { useChangeAnnouncement } from "./useChangeAnnouncement";
import { useGuardedAction } from "./useGuardedAction";
import { useLatestRequest } from "./useLatestRequest";
import type { MeetingHandle } from "./useMeeting";
import { usePolledResource } from "./usePolledResource";

export interface ActionError {
  text: string;
  settings: boolean;
}

export interface MeetingSummary {
  status: SummaryStatus | undefined;
  checking: boolean;
  // The change of readiness, for a polite live region.
  readiness: string;
  running: boolean;
  create: () => void;
  switching: boolean;
  switchToCloud: () => void;
  error: ActionError | null;
  setError: (e: ActionError | null) => void;
  consent: {
    open: boolean;
    select: boolean;
    closed: () => void;
    accepted: (saved: Settings) => void;
  };
}

export function useMeetingSummary({
  id,
  meeting,
  setup,
  onSettings,
  onSummarized,
}: {
  id: string;
  meeting: MeetingHandle;
  setup: string | undefined;
  onSettings: (saved: Settings) => void;
  // Called with the refine's answer.
  onSummarized: (answer: RefinedMeeting) => void;
}): MeetingSummary {
  const { t } = useTranslation();
  const m: Meeting = meeting.meeting;
  const summaryStatus = usePolledResource(api.summaryStatus, {
    enabled: Boolean(m.ended_at) && !m.refined,
  });
  const status = summaryStatus.data;
  const readiness = useChangeAnnouncement(
    status ? t(status.ready ? "meetingDetail.summariesReady" : "meetingDetail.summariesNotReady") : "",
  );
  const [running, setRunning] = useState(false);
  const runningNow = useRef(false);
  // The refine's answer is dropped once the page has closed; the summary
  // itself goes on in the service.
  const refines = useLatestRequest();
  const [error, setError] = useState<ActionError | null>(null);
  // The cloud consent dialog: asked by a summary that needs it, or by the
  // switch to Parlox Cloud from the set-up card.
  const [consentFor, setConsentFor] = useState<"summary" | "switch" | null>(null);
  const consentGiven = useRef(false);
  const askConsent = (why: "summary" | "switch") => {
    consentGiven.current = false;
    setConsentFor(why);
  };

  const create = () => {
    if (runningNow.current) return;
    runningNow.current = true;
    setRunning(true);
    setError(null);
    const signal = refines.next();
    meeting
      .update(() => api.refine(id))
      .then(
        (answer) => {
          runningNow.current = false;
          if (signal.aborted) return;
          setRunning(false);
          onSummarized(answer);
        },
        (e: unknown) => {
          runningNow.current = false;
          if (signal.aborted) return;
          setRunning(false);
          if (e instanceof RefineError && e.kind === "consent_required") {
            askConsent("summary");
            return;
          }
          setError({ text: refineErrorText(e, setup), settings: offersSummarySettings(e) });
          if (offersSummarySettings(e)) summaryStatus.refresh();
        },
      );
  };

  // Once Parlox Cloud is chosen: the status is read again, and the summary
  // made unless the account was signed out.
  const afterCloudSwitch = () => {
    const signedOut = status?.cloud.logged_in === false;
    summaryStatus.refresh();
    if (!signedOut) create();
  };
  const cloudSwitch = useGuardedAction<"switch">();
  const switchToCloud = () => {
    if (!status?.cloud.consent) {
      askConsent("switch");
      return;
    }
    void cloudSwitch.run(
      "switch",
      async () => {
        setError(null);
        await api.saveSettings({ summary: { provider: "parlox-cloud" } });
        afterCloudSwitch();
      },
      (e) =>
        setError({ text: t("meetingDetail.cloudSwitchFailed", { reason: asSentence(errorText(e)) }), settings: false }),
    );
  };

  return {
    status,
    checking: summaryStatus.checking,
    readiness,
    running,
    create,
    switching: cloudSwitch.busy !== null,
    switchToCloud,
    error,
    setError,
    consent: {
      open: consentFor !== null,
      select: consentFor === "switch",
      closed: () => {
        if (consentFor === "summary" && !consentGiven.current) {
          setError({
            text: setup === "cloud" ? t("meetingDetail.consentDeclinedCloud") : t("meetingDetail.consentDeclined"),
            settings: true,
          });
        }
        setConsentFor(null);
      },
      accepted: (saved) => {
        consentGiven.current = true;
        onSettings(saved);
        if (consentFor === "summary") create();
        else afterCloudSwitch();
      },
    },
  };
}
