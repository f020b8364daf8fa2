// Catalogue texts with the rich-text tags "ext" (an outside link), "code" and
// "kbd". The tags come only from the catalogue: values are put in after the
// text has been split into tags, always as plain text, so a value that looks
// like markup stays text.
import { Fragment, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { type MessageKey } from "@/i18n";
import { ExternalLink } from "./external-link";

// The marks around a value's number while the text is split at its tags.
const openMark = "\u0001";
const closeMark = "\u0002";

export interface RichPart {
  tag: "text" | "ext" | "code" | "kbd";
  text: string;
}

// Splits a catalogue text at its tags. Unknown or unbalanced tags stay text.
export function splitRichText(text: string): RichPart[] {
  const parts: RichPart[] = [];
  const re = /<(ext|code|kbd)>([\s\S]*?)<\/\1>/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) parts.push({ tag: "text", text: text.slice(last, m.index) });
    parts.push({ tag: m[1] as RichPart["tag"], text: m[2] });
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push({ tag: "text", text: text.slice(last) });
  return parts;
}

// Puts the values back into one part's text, each as a text node.
function fill(text: string, values: readonly string[]): ReactNode[] {
  const out: ReactNode[] = [];
  const re = new RegExp(`${openMark}(\\d+)${closeMark}`, "g");
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(values[Number(m[1])] ?? "");
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function RichText({
  k,
  values = {},
  href,
  className,
}: {
  k: MessageKey;
  values?: Record<string, string | number>;
  href?: string;
  className?: string;
}) {
  const { t } = useTranslation();
  const texts: string[] = [];
  const markers: Record<string, string | number> = {};
  for (const [name, v] of Object.entries(values)) {
    if (name === "count" && typeof v === "number") {
      markers[name] = v;
      continue;
    }
    markers[name] = `${openMark}${texts.length}${closeMark}`;
    texts.push(String(v));
  }
  const text = t(k, markers as never) as unknown as string;
  return (
    <span className={className}>
      {splitRichText(text).map((p, i) => {
        const content = fill(p.text, texts).map((n, j) => <Fragment key={j}>{n}</Fragment>);
        switch (p.tag) {
          case "ext":
            return href ? (
              <ExternalLink key={i} href={href}>
                {content}
              </ExternalLink>
            ) : (
              <Fragment key={i}>{content}</Fragment>
            );
          case "code":
            return (
              <code key={i} className="rounded bg-muted px-1 py-0.5 font-mono text-[0.9em]">
                {content}
              </code>
            );
          case "kbd":
            return (
              <kbd key={i} className="rounded border bg-muted px-1 font-mono text-[0.9em]">
                {content}
              </kbd>
            );
          default:
            return <Fragment key={i}>{content}</Fragment>;
        }
      })}
    </span>
  );
}
