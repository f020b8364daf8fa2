// Lines of a recording meeting, grouped by speaker, in the chosen view mode
// and text size. Used by the live view and the compact overlay.
import { memo, type Ref } from "react";
import { translate } from "@/i18n";
import { groupLines, speakerLabel, type SpeakerContext } from "@/lib/speakers";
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
  last: boolean;
  // Laid out only when scrolled near (content visibility "auto").
  lazy: boolean;
  sideBySide: boolean;
  dimBefore?: number;
}

const Group = memo(
  function Group({ label, lines, mode, fontSize, lazy, sideBySide, dimBefore }: GroupProps) {
    return (
      <li className={cn("space-y-1", lazy && "[content-visibility:auto]")}>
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
      </li>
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
    a.last === b.last &&
    a.lazy === b.lazy &&
    a.sideBySide === b.sideBySide &&
    a.dimBefore === b.dimBefore,
);

export function LiveTranscript({
  lines,
  mode,
  fontSize,
  speakers,
  label,
  listRef,
  sideBySide = true,
  dimBefore,
  recentInFull = 0,
  className,
}: {
  lines: Utterance[];
  mode: ViewMode;
  fontSize: number;
  speakers: SpeakerContext;
  label: string;
  listRef?: Ref<HTMLOListElement>;
  sideBySide?: boolean;
  // Lines whose seq is below this are dimmed.
  dimBefore?: number;
  // This many of the latest lines are always laid out in full.
  recentInFull?: number;
  className?: string;
}) {
  const groups = groupLines(lines);
  const fullFrom = lines.length - recentInFull;
  const lazy: boolean[] = [];
  let end = 0;
  for (const g of groups) {
    end += g.lines.length;
    lazy.push(end <= fullFrom);
  }
  return (
    <ol
      ref={listRef}
      role="log"
      aria-live="polite"
      aria-label={label}
      className={cn("space-y-3", className)}
      data-testid="transcript"
    >
      {groups.map((g, i) => {
        const last = i === groups.length - 1;
        return (
          <Group
            key={g.lines[0].seq}
            label={speakerLabel(g.key, speakers, translate)}
            lines={g.lines}
            mode={mode}
            fontSize={fontSize}
            last={last}
            lazy={!last && lazy[i]}
            sideBySide={sideBySide}
            dimBefore={dimBefore}
          />
        );
      })}
    </ol>
  );
}
