// The header of a speaker's lines in the transcript, opening a popover that
// names the speaker or marks it as the user.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { Input } from "@/components/ui/input";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { errorText } from "@/lib/api";
import { tidyName } from "@/lib/people";
import type { MeetingPatch } from "@/lib/types";

export function SpeakerPopover(props: {
  speakerKey: string;
  label: string;
  // The name set for this key in the meeting, or empty.
  name: string;
  // This key is the meeting's `me`, or the automatic guess of it.
  isMeetingMe: boolean;
  isAutoMe: boolean;
  suggestions: (typed: string) => string[];
  save: (patch: MeetingPatch) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const key = props.speakerKey;
  const strong = Boolean(props.name) || key === "me" || props.isMeetingMe;

  const send = (patch: MeetingPatch) => {
    if (saving) return;
    setSaving(true);
    setError("");
    props.save(patch).then(
      () => {
        setSaving(false);
        setOpen(false);
      },
      (e: unknown) => {
        setSaving(false);
        setError(errorText(e));
      },
    );
  };
  const saveName = (name: string) =>
    send({ speakers: { [key]: name }, ...(props.isMeetingMe && !props.isAutoMe ? { me: "" } : {}) });
  const typed = tidyName(text);
  const fieldId = `speaker-name-${key}`;

  return (
    <Popover
      open={open}
      onOpenChange={(o) => {
        if (saving) return;
        if (o) {
          setText(props.name);
          setError("");
        }
        setOpen(o);
      }}
    >
      <div className="flex flex-wrap items-baseline gap-2">
        <PopoverTrigger
          aria-label={t("speakers.renameAria", { speaker: props.label })}
          className={cn(
            "rounded-sm text-xs font-medium hover:underline focus-visible:outline-2 focus-visible:outline-ring",
            strong ? "text-foreground" : "text-muted-foreground",
          )}
        >
          {props.label}
        </PopoverTrigger>
        {props.isAutoMe && <span className="text-xs text-muted-foreground">{t("speakers.autoMe")}</span>}
      </div>
      <PopoverContent
        align="start"
        sideOffset={4}
        collisionPadding={16}
        className="grid w-[min(20rem,calc(100vw-2rem))] gap-2 p-3 text-sm"
      >
        {key === "me" ? (
          <p className="text-muted-foreground">{t("speakers.isYouMic")}</p>
        ) : props.isMeetingMe && !props.isAutoMe ? (
          <div className="flex flex-wrap items-center gap-2">
            <p className="text-muted-foreground">{t("speakers.isYou")}</p>
            <Button variant="outline" size="sm" busy={saving} onClick={() => send({ me: "" })}>
              {t("speakers.notMe")}
            </Button>
          </div>
        ) : (
          <div className="space-y-1">
            <Button
              variant={props.isAutoMe ? "default" : "outline"}
              size="sm"
              busy={saving}
              onClick={() => send({ me: key })}
            >
              {t("speakers.thisIsMe")}
            </Button>
            {props.isAutoMe && <p className="text-xs text-muted-foreground">{t("speakers.autoMeHint")}</p>}
          </div>
        )}
        <form
          className="grid gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (typed && typed !== props.name) saveName(typed);
          }}
        >
          <label htmlFor={fieldId} className="font-medium">
            {t("speakers.nameLabel")}
          </label>
          <Input
            id={fieldId}
            compact
            {...plainInputProps}
            maxLength={80}
            placeholder={t("speakers.namePlaceholder")}
            aria-describedby={`${fieldId}-hint`}
            value={text}
            readOnly={saving}
            onChange={(e) => setText(e.target.value)}
          />
          <p id={`${fieldId}-hint`} className="text-xs text-muted-foreground">
            {t("speakers.nameHint")}
          </p>
          {props.suggestions(text).length > 0 && (
            <div role="group" aria-label={t("speakers.suggestions")} className="flex flex-wrap gap-1">
              {props.suggestions(text).map((s) => (
                <Button key={s} type="button" variant="outline" size="xs" onClick={() => setText(s)}>
                  {s}
                </Button>
              ))}
            </div>
          )}
          <StatusText tone="error">{error}</StatusText>
          <div className="flex flex-wrap justify-end gap-2">
            {props.name && (
              <Button type="button" variant="ghost" size="sm" aria-disabled={saving} onClick={() => saveName("")}>
                {t("speakers.clear")}
              </Button>
            )}
            <Button type="submit" size="sm" busy={saving} disabled={!saving && (!typed || typed === props.name)}>
              {saving && <Spinner />}
              {t("speakers.save")}
            </Button>
          </div>
        </form>
      </PopoverContent>
    </Popover>
  );
}
