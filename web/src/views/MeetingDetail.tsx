// The page of one ended meeting: header with rename, export and delete, the
// summary and its items, and the Overview, Mind map, Flows and Transcript tabs.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "@/components/ui/badge";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { CloudConsentDialog } from "@/components/CloudConsentDialog";
import { UnsentNote } from "@/components/UnsentNote";
import { useActionItemTicks } from "@/hooks/useActionItemTicks";
import { useAnalysis } from "@/hooks/useAnalysis";
import { useFlowsFinder } from "@/hooks/useFlowsFinder";
import { useMeeting } from "@/hooks/useMeeting";
import { useMeetingSummary } from "@/hooks/useMeetingSummary";
import { usePoll } from "@/hooks/usePoll";
import { useTranscriptPages } from "@/hooks/useTranscriptPages";
import { api, errorText } from "@/lib/api";
import { engineLabel } from "@/lib/labels";
import { transcriptSourceOf, translationFailedText } from "@/lib/meetingDetail";
import { isCloudEngine, preferredKeyedEngine } from "@/lib/options";
import { navigate, type MeetingTab } from "@/lib/router";
import type { Meeting, Settings } from "@/lib/types";
import { BackToMeetings } from "./meeting/BackToMeetings";
import { ErrorLine } from "./meeting/ErrorLine";
import { FlowsTab } from "./meeting/FlowsTab";
import { ImproveRow } from "./meeting/ImproveRow";
import { InsightsFrame } from "./meeting/InsightsFrame";
import { LiveGapsNotice } from "./meeting/LiveGapsNotice";
import { MeetingHeader } from "./meeting/MeetingHeader";
import { MindMapTab } from "./meeting/MindMapTab";
import { OverviewTab } from "./meeting/OverviewTab";
import type { SourceState } from "./meeting/SourceNavigator";
import { TranscriptTab } from "./meeting/TranscriptTab";

const tabs: readonly MeetingTab[] = ["overview", "mindmap", "flows", "transcript"];
const noEmails: string[] = [];

interface DetailProps {
  id: string;
  tab: MeetingTab;
  onBack: () => void;
  onDeleted: () => void;
}

// The page of a meeting: the handed-in document at once, or, without one, a
// skeleton until the meeting is read and the back button with the reason when
// it cannot be.
export function MeetingDetail(props: DetailProps & { meeting?: Meeting }) {
  const { t } = useTranslation();
  const [read, setRead] = useState<{ meeting?: Meeting; error?: string }>({});
  const handedIn = props.meeting !== undefined;
  usePoll(
    (signal) => api.meeting(props.id, signal),
    { onAnswer: (m) => setRead({ meeting: m }), onError: (e) => setRead({ error: errorText(e) }) },
    null,
    props.id,
    !handedIn,
  );

  const meeting = props.meeting ?? read.meeting;
  if (meeting) return <MeetingPage {...props} meeting={meeting} />;
  if (read.error !== undefined) {
    return (
      <div className="mx-auto max-w-3xl space-y-4 p-6">
        <BackToMeetings onBack={props.onBack} />
        <StatusText tone="error" className="break-words">
          {t("meetingDetail.loadFailedWith", { error: ` (${read.error})` })}
        </StatusText>
      </div>
    );
  }
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6" data-testid="meeting-detail-skeleton">
      <StatusText>{t("meetingDetail.loadingMeeting")}</StatusText>
      <Skeleton className="h-8 w-2/3" />
      <Skeleton className="h-4 w-1/3" />
      {[0, 1, 2].map((i) => (
        <Skeleton key={i} className="h-24" />
      ))}
    </div>
  );
}

function MeetingPage(props: DetailProps & { meeting: Meeting }) {
  const { t } = useTranslation();
  const meeting = useMeeting(props.id, props.meeting);
  const m = meeting.meeting;
  const { analysis, reload: reloadAnalysis, replace: replaceAnalysis } = useAnalysis(props.id);

  // The profile (the user's name and e-mails) and, once ended, the engine
  // choice and set-up; a failed read leaves the page without them.
  const [settings, setSettings] = useState<Settings | null>(null);
  usePoll((signal) => api.settings(signal), { onAnswer: setSettings }, null, props.id);
  const setup = settings?.setup;
  const userName = settings?.profile?.name ?? "";
  const ownEmails = settings?.profile?.emails ?? noEmails;

  const tab = tabs.includes(props.tab) ? props.tab : "overview";
  const setTab = (next: string) => {
    if (next !== "transcript") setSource(null);
    navigate({ name: "meeting", id: props.id, tab: next as MeetingTab }, true);
  };

  // Following sources: the navigator steps through the lines behind an item.
  const [sourceNav, setSource] = useState<SourceState | null>(null);
  const jump = (lines: number[]) => {
    const sorted = [...new Set(lines)].sort((x, y) => x - y);
    if (!sorted.length) return;
    setSource({ lines: sorted, index: 0, from: tab === "transcript" ? null : tab, first: true });
    navigate({ name: "meeting", id: props.id, tab: "transcript" }, true);
  };

  const loadedAnalysis = analysis.state === "loaded" ? analysis.answer.analysis : null;
  const { transcript, retry: retryTranscript } = useTranscriptPages(
    props.id,
    transcriptSourceOf(loadedAnalysis),
    tab === "transcript" && analysis.state !== "loading",
  );

  // What the translator of the last refine made here could not do.
  const [translationFailed, setTranslationFailed] = useState("");
  const summary = useMeetingSummary({
    id: props.id,
    meeting,
    setup,
    onSettings: setSettings,
    onSummarized: (answer) => {
      setTranslationFailed(translationFailedText(answer.translation_failed));
      reloadAnalysis();
    },
  });
  const ticks = useActionItemTicks(props.id, meeting);
  const finder = useFlowsFinder(props.id, replaceAnalysis);

  // Improve: the recording transcribed again by a cloud engine with a key.
  const improveEngine = m.ended_at ? preferredKeyedEngine(settings) : undefined;
  // Why the last improve made here left the summary as it was.
  const [skipped, setSkipped] = useState("");
  const improved = (why: string, translation: string) => {
    setSkipped(why);
    setTranslationFailed(translation);
    reloadAnalysis();
  };

  const refined = Boolean(m.refined);
  const canImprove =
    Boolean(m.ended_at) && improveEngine !== undefined && !isCloudEngine(m.engine) && !isCloudEngine(m.refined_with);
  const frame = { analysis, meeting: m, summary, onRetry: reloadAnalysis };

  const wide = tab === "mindmap" || tab === "flows";
  return (
    <div className={`mx-auto space-y-4 p-6 ${wide ? "max-w-6xl" : "max-w-3xl"}`}>
      <MeetingHeader
        id={props.id}
        meeting={meeting}
        summary={summary}
        onBack={props.onBack}
        onDeleted={props.onDeleted}
      />
      <UnsentNote id={props.id} meeting={meeting} />
      <LiveGapsNotice meeting={m} />
      {improveEngine && (
        <ImproveRow
          id={props.id}
          meeting={meeting}
          engine={improveEngine}
          offered={canImprove}
          setup={setup}
          onImproved={improved}
        />
      )}
      <ErrorLine error={summary.error} />
      {translationFailed && <StatusText tone="warning">{translationFailed}</StatusText>}
      {summary.running && refined && <StatusText>{t("meetingDetail.creatingNewSummary")}</StatusText>}
      {isCloudEngine(m.refined_with) && (
        <StatusText tone="success">
          {skipped ? t("meetingDetail.improvedSkipped", { reason: skipped }) : t("meetingDetail.improved")}
        </StatusText>
      )}
      <Tabs value={tab} onValueChange={setTab} className="space-y-4">
        <TabsList>
          {(
            [
              ["overview", "meetingDetail.tabOverview"],
              ["mindmap", "meetingDetail.tabMindmap"],
              ["flows", "meetingDetail.tabFlows"],
              ["transcript", "meetingDetail.tabTranscript"],
            ] as const
          ).map(([value, key]) => (
            <TabsTrigger key={value} value={value}>
              {t(key)}
              {value === "transcript" && isCloudEngine(m.refined_with) && (
                <Badge className="ml-2">{engineLabel(m.refined_with)}</Badge>
              )}
            </TabsTrigger>
          ))}
        </TabsList>
        {/* A tab's body is drawn only while it is the open tab: a panel being
            left is drawn once more before it goes, and a large meeting's
            overview or transcript would cost that draw on every switch. */}
        <TabsContent value="overview">
          {tab === "overview" && (
            <OverviewTab
              meeting={meeting}
              summary={summary}
              ticks={ticks}
              analysis={loadedAnalysis}
              setup={setup}
              ownEmails={ownEmails}
              onJump={jump}
            />
          )}
        </TabsContent>
        <TabsContent value="mindmap">
          <InsightsFrame kind="mindmap" {...frame}>
            {analysis.state === "loaded" && <MindMapTab answer={analysis.answer} onJump={jump} />}
          </InsightsFrame>
        </TabsContent>
        <TabsContent value="flows">
          <InsightsFrame kind="flows" {...frame}>
            {analysis.state === "loaded" && <FlowsTab answer={analysis.answer} finder={finder} onJump={jump} />}
          </InsightsFrame>
        </TabsContent>
        <TabsContent value="transcript" className="space-y-3">
          {tab === "transcript" && (
            <TranscriptTab
              meeting={meeting}
              transcript={transcript}
              onRetry={retryTranscript}
              nav={tab === "transcript" ? sourceNav : null}
              onNavChange={setSource}
              onBackTo={setTab}
              people={loadedAnalysis?.people ?? []}
              ownEmails={ownEmails}
              userName={userName}
            />
          )}
        </TabsContent>
      </Tabs>
      <CloudConsentDialog
        open={summary.consent.open}
        onOpenChange={(o) => {
          if (!o) summary.consent.closed();
        }}
        onAccepted={summary.consent.accepted}
        select={summary.consent.select}
      />
    </div>
  );
}
