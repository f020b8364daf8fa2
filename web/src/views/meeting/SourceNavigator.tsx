// The bar that steps through the transcript lines behind an item: "Source 2
// of 5", previous and next, the way back to the tab it came from, and a
// warning when the line is not in the loaded transcript.
import { ChevronDown, ChevronUp, X } from "lucide-react";
import { type RefObject, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { StatusText } from "@/components/ui/status-text";
import type { MeetingTab } from "@/lib/router";

export interface SourceState {
  lines: number[];
  index: number;
  from: MeetingTab | null;
  // The first jump focuses its line; stepping does not.
  first: boolean;
}

const tabNames = {
  overview: "meetingDetail.tabOverview",
  mindmap: "meetingDetail.tabMindmap",
  flows: "meetingDetail.tabFlows",
  transcript: "meetingDetail.tabTranscript",
} as const;

export function SourceNavigator({
  nav,
  missing,
  onChange,
  onBackTo,
}: {
  nav: SourceState;
  missing: boolean;
  // The navigator moved to another line, or closed (null).
  onChange: (nav: SourceState | null) => void;
  onBackTo: (tab: MeetingTab) => void;
}) {
  const { t } = useTranslation();
  const { lines, index, from } = nav;
  const prev = useRef<HTMLButtonElement>(null);
  const next = useRef<HTMLButtonElement>(null);
  // The button pressed at either end turns disabled, which would drop the
  // focus to the page: once the step is drawn, the focus goes to the other
  // button, enabled by then.
  const refocus = useRef<RefObject<HTMLButtonElement | null>>(null);
  useLayoutEffect(() => {
    refocus.current?.current?.focus();
    refocus.current = null;
  }, [index]);
  const step = (d: number) => {
    const to = index + d;
    if (to === 0) refocus.current = next;
    if (to === lines.length - 1) refocus.current = prev;
    onChange({ ...nav, index: to, first: false });
  };
  return (
    <div
      className="sticky top-0 z-10 space-y-1 rounded-md border bg-background/95 p-2 shadow-sm backdrop-blur"
      data-testid="source-navigator"
    >
      <div className="flex flex-wrap items-center gap-2">
        {/* Announced as it changes, so a step is heard whichever button has the focus. */}
        <span role="status" aria-atomic="true" className="text-sm font-medium tabular-nums">
          {lines.length > 1
            ? t("insights.sourceProgress", { index: index + 1, total: lines.length })
            : t("insights.sourceLink")}
        </span>
        <Button
          ref={prev}
          variant="ghost"
          size="icon-sm"
          aria-label={t("insights.prevSource")}
          title={t("insights.prevSource")}
          disabled={index === 0}
          onClick={() => step(-1)}
        >
          <ChevronUp />
        </Button>
        <Button
          ref={next}
          variant="ghost"
          size="icon-sm"
          aria-label={t("insights.nextSource")}
          title={t("insights.nextSource")}
          disabled={index >= lines.length - 1}
          onClick={() => step(1)}
        >
          <ChevronDown />
        </Button>
        {from && (
          <Button variant="outline" size="sm" onClick={() => onBackTo(from)}>
            {t("insights.backToTab", { tab: t(tabNames[from]) })}
          </Button>
        )}
        <Button
          variant="ghost"
          size="icon-sm"
          className="ml-auto"
          aria-label={t("insights.closeSource")}
          title={t("insights.closeSource")}
          onClick={() => onChange(null)}
        >
          <X />
        </Button>
      </div>
      {missing && <StatusText tone="warning">{t("insights.evidenceMissing")}</StatusText>}
    </div>
  );
}
