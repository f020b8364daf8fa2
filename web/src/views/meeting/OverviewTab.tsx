// The Overview tab: the summary call to action (or the set-up card while
// summaries are not ready), decisions, action items to tick, summary,
// participants, guests and notes.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { GuestsEditor } from "@/components/GuestsEditor";
import { SourceLink } from "@/components/SourceLink";
import { SummarySetupCard } from "@/components/SummarySetupCard";
import { Badge } from "@/components/ui/badge";
import { Checkbox } from "@/components/ui/checkbox";
import { cn } from "@/components/ui/cn";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import { useGrowingCount } from "@/hooks/useGrowingCount";
import type { MeetingHandle } from "@/hooks/useMeeting";
import type { MeetingSummary } from "@/hooks/useMeetingSummary";
import { formatDay } from "@/lib/format";
import { canJump, itemEvidence } from "@/lib/meetingDetail";
import { navigate } from "@/lib/router";
import type { Analysis } from "@/lib/types";
import { SummaryButton } from "./SummaryButton";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2">
      <h2 className="font-semibold">{title}</h2>
      {children}
    </section>
  );
}

export function OverviewTab({
  meeting,
  summary,
  ticks,
  analysis,
  setup,
  ownEmails,
  onJump,
}: {
  meeting: MeetingHandle;
  summary: MeetingSummary;
  ticks: { tick: (index: number) => void; errors: Record<number, string> };
  analysis: Analysis | null;
  setup: string | undefined;
  ownEmails: string[];
  onJump: (lines: number[]) => void;
}) {
  const { t } = useTranslation();
  const m = meeting.meeting;
  const refined = Boolean(m.refined);
  const ended = Boolean(m.ended_at);
  const status = summary.status;

  // A large analysis draws its first items at once and the rest over the next frames.
  const decisionCount = useGrowingCount(m.decisions?.length ?? 0);
  const actionCount = useGrowingCount(m.action_items?.length ?? 0);

  const jumpable = canJump(analysis);
  const decisionSources = jumpable ? itemEvidence(m.decisions, analysis?.decisions) : [];
  const actionSources = jumpable ? itemEvidence(m.action_items, analysis?.actions) : [];
  const sourceLink = (lines: number[] | null | undefined) =>
    lines?.length ? <SourceLink onClick={() => onJump(lines)} /> : null;
  const emptyItems = (
    found: "meetingDetail.noDecisionsFound" | "meetingDetail.noActionsFound",
    yet: "meetingDetail.noDecisionsYet" | "meetingDetail.noActionsYet",
  ) => (
    <p className="text-sm text-muted-foreground">
      {refined ? t(found) : t(yet) + (ended ? t("meetingDetail.findHintEnded") : t("meetingDetail.findHintLive"))}
    </p>
  );

  return (
    <div className="space-y-6">
      {!refined &&
        ended &&
        (status && !status.ready && !summary.running ? (
          <SummarySetupCard
            status={status}
            setup={setup}
            switching={summary.switching}
            onCreate={summary.create}
            onUseCloud={summary.switchToCloud}
            onOpenSettings={(section) => navigate({ name: "settings", section })}
          />
        ) : (
          <div className="space-y-2 rounded-lg border bg-card p-4" data-testid="summary-cta">
            <h2 className="font-semibold">{t("meetingDetail.getCtaTitle")}</h2>
            <p className="text-sm break-words text-muted-foreground">{t("meetingDetail.summaryHelp")}</p>
            {!status && summary.checking ? (
              <Skeleton className="h-8 w-40" />
            ) : (
              <SummaryButton summary={summary} refined={refined} />
            )}
          </div>
        ))}
      <p role="status" className="sr-only">
        {summary.readiness}
      </p>
      <Section title={t("meetingDetail.sectionDecisions")}>
        {m.decisions?.length ? (
          <ul className="list-disc space-y-1 pl-5">
            {m.decisions.slice(0, decisionCount).map((d, i) => (
              <li key={i} className="break-words">
                {d.text}
                {sourceLink(decisionSources[i])}
                {d.scope && <p className="text-sm text-muted-foreground">{d.scope}</p>}
              </li>
            ))}
          </ul>
        ) : (
          emptyItems("meetingDetail.noDecisionsFound", "meetingDetail.noDecisionsYet")
        )}
      </Section>
      <Section title={t("sidebar.actionItems")}>
        {m.action_items?.length ? (
          <ul className="space-y-2">
            {m.action_items.slice(0, actionCount).map((a, i) => {
              const done = a.status === "done";
              return (
                <li key={i} className="space-y-1" data-testid="detail-action">
                  <div className="flex items-start gap-2">
                    <Checkbox
                      id={`detail-action-${i}`}
                      className="mt-1"
                      checked={done}
                      onChange={() => ticks.tick(i)}
                    />
                    <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-2 gap-y-1">
                      <label
                        htmlFor={`detail-action-${i}`}
                        className={cn("min-w-0 break-words", done && "line-through opacity-70")}
                      >
                        {a.text}
                      </label>
                      {a.owner && <Badge>{a.owner}</Badge>}
                      {a.due && (
                        <span className="text-sm text-muted-foreground">
                          {t("meetingDetail.due", { date: formatDay(a.due) })}
                        </span>
                      )}
                      {sourceLink(actionSources[i])}
                    </div>
                  </div>
                  <StatusText tone="error">{ticks.errors[i]}</StatusText>
                </li>
              );
            })}
          </ul>
        ) : (
          emptyItems("meetingDetail.noActionsFound", "meetingDetail.noActionsYet")
        )}
      </Section>
      <Section title={t("meetingDetail.sectionSummary")}>
        {m.summary ? (
          <p className="break-words whitespace-pre-wrap">{m.summary}</p>
        ) : (
          <p className="text-sm text-muted-foreground">
            {refined
              ? t("meetingDetail.noSummaryFound")
              : ended
                ? t("meetingDetail.noSummaryCta")
                : t("meetingDetail.noSummaryEnd")}
          </p>
        )}
      </Section>
      <Section title={t("meetingDetail.sectionParticipants")}>
        <p className={m.participants?.length ? "break-words" : "text-sm text-muted-foreground"}>
          {m.participants?.length ? m.participants.join(", ") : t("meetingDetail.noParticipants")}
        </p>
      </Section>
      <Section title={t("meetingDetail.sectionGuests")}>
        <GuestsEditor guests={m.guests ?? []} ownEmails={ownEmails} save={meeting.patch} />
      </Section>
      <Section title={t("meetingDetail.sectionNotes")}>
        {m.notes?.length ? (
          <ul className="space-y-1">
            {m.notes.map((n, i) => (
              <li key={i} className="break-words">
                {n}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">{t("meetingDetail.noNotes")}</p>
        )}
      </Section>
    </div>
  );
}
