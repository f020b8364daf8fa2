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
  sideBySide: boolean;
  dimBefore?: number;
}

const Group = memo(
  function Group({ label, lines, mode, fontSize, last, sideBySide, dimBefore }: GroupProps) {
    return (
      <li className={cn("space-y-1", !last && "[content-visibility:auto]")}>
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
  (a, b) =>
    a.lines[0]?.seq === b.lines[0]?.seq &&
    a.lines.length === b.lines.length &&
    a.label === b.label &&
    a.mode === b.mode &&
    a.fontSize === b.fontSize &&
    a.last === b.last &&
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
  className?: string;
}) {
  const groups = groupLines(lines);
  return (
    <ol
      ref={listRef}
      role="log"
      aria-live="polite"
      aria-label={label}
      className={cn("space-y-3", className)}
      data-testid="transcript"
    >
      {groups.map((g, i) => (
        <Group
          key={g.lines[0].seq}
          label={speakerLabel(g.key, speakers, translate)}
          lines={g.lines}
          mode={mode}
          fontSize={fontSize}
          last={i === groups.length - 1}
          sideBySide={sideBySide}
          dimBefore={dimBefore}
        />
      ))}
    </ol>
  );
}
