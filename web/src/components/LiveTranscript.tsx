// Lines of a recording meeting, grouped by speaker, in the chosen view mode
// and text size, drawn as the reader scrolls to them: a meeting may go on for
// hours, and one voice may speak throughout (a long turn is drawn in groups
// of a few lines, which look as one). Used by the live view and the compact
// overlay.
import { memo, useCallback, useState } from "react";
import { useWindowedList } from "@/hooks/useWindowedList";
import { translate } from "@/i18n";
import { extendGroups, spaceAboveGroup, speakerLabel, type LineGroup, type SpeakerContext } from "@/lib/speakers";
import type { Utterance } from "@/lib/types";
import { cn } from "./ui/cn";

export type ViewMode = "stacked" | "side-by-side" | "translation-only";
export const viewModes: readonly ViewMode[] = ["stacked", "side-by-side", "translation-only"];

function LineText({ line, mode, sideBySide }: { line: Utterance; mode: ViewMode; sideBySide: boolean }) {
  if (mode === "translation-only") return <p>{line.translated || line.text}</p>;
  if (mode === "side-by-side" && sideBySide) {
    return (
      <div className="grid grid-cols-2 gap-4">
        <p>{line.text}</p>
        {line.translated ? <p>{line.translated}</p> : <span />}
      </div>
    );
  }
  return (
    <>
      <p>{line.text}</p>
      {line.translated && <p className="text-muted-foreground">{line.translated}</p>}
    </>
  );
}

interface GroupProps {
  label: string;
  lines: Utterance[];
  mode: ViewMode;
  fontSize: number;
  sideBySide: boolean;
  dimBefore?: number;
}

const Group = memo(
  function Group({ label, lines, mode, fontSize, sideBySide, dimBefore }: GroupProps) {
    return (
      <>
        {label && <p className="text-xs font-medium text-muted-foreground">{label}</p>}
        {lines.map((l) => (
          <div
            key={l.seq}
            className={cn("max-w-[72ch] break-words", dimBefore !== undefined && l.seq < dimBefore && "opacity-50")}
            style={{ fontSize, lineHeight: 1.6 }}
          >
            <LineText line={l} mode={mode} sideBySide={sideBySide} />
          </div>
        ))}
      </>
    );
  },
  // The same lines: a stored line never changes, one waiting for its
  // translation comes again, translated, once stored.
  (a, b) =>
    a.lines.length === b.lines.length &&
    a.lines.every((l, i) => l === b.lines[i]) &&
    a.label === b.label &&
    a.mode === b.mode &&
    a.fontSize === b.fontSize &&
    a.sideBySide === b.sideBySide &&
    a.dimBefore === b.dimBefore,
);

// The groups of a growing transcript, each new line looked at once.
function useGrowingGroups(lines: Utterance[]): LineGroup<Utterance>[] {
  const [held, setHeld] = useState<{ lines: Utterance[]; groups: LineGroup<Utterance>[] }>({
    lines: [],
    groups: [],
  });
  if (held.lines === lines) return held.groups;
  const groups = extendGroups(held.groups, held.lines, lines);
  setHeld({ lines, groups });
  return groups;
}

export function LiveTranscript({
  lines,
  mode,
  fontSize,
  speakers,
  label,
  listRef,
  sideBySide = true,
  dimBefore,
  className,
}: {
  lines: Utterance[];
  mode: ViewMode;
  fontSize: number;
  speakers: SpeakerContext;
  label: string;
  // Given the list element, and null when it goes.
  listRef?: (el: HTMLOListElement | null) => void;
  sideBySide?: boolean;
  // Lines whose seq is below this are dimmed.
  dimBefore?: number;
  className?: string;
}) {
  const groups = useGrowingGroups(lines);
  // A line of text, and its translation below it when stacked; a label above a turn.
  const lineHeight = fontSize * 1.6;
  const list = useWindowedList<HTMLOListElement>({
    count: groups.length,
    estimateSize: (i) =>
      (groups[i].continued ? 0 : 20) + groups[i].lines.length * lineHeight * (mode === "stacked" ? 2 : 1.2),
    spaceAbove: (i) => spaceAboveGroup(groups, i, 12),
    getItemKey: (i) => groups[i].lines[0].seq,
  });
  const { attach, style, rowProps, onFocus } = list;
  // The follower of the end reads the same element.
  const ref = useCallback(
    (el: HTMLOListElement | null) => {
      listRef?.(el);
      attach(el);
    },
    [listRef, attach],
  );
  return (
    <ol
      ref={ref}
      role="log"
      aria-live="polite"
      aria-label={label}
      className={className}
      style={style}
      onFocus={onFocus}
      data-testid="transcript"
    >
      {list.rows.map((row) => {
        const g = groups[row.index];
        return (
          <li key={row.key} {...rowProps(row)} className="space-y-1">
            <Group
              label={g.continued ? "" : speakerLabel(g.key, speakers, translate)}
              lines={g.lines}
              mode={mode}
              fontSize={fontSize}
              sideBySide={sideBySide}
              dimBefore={dimBefore}
            />
          </li>
        );
      })}
    </ol>
  );
}
