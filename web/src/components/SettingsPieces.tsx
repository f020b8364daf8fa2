// The pieces every settings page shares: a titled section, a labelled row,
// the saving state of a control, option cards, the API-key row, text fields
// saved on leaving, and the profile rows.
import { Check } from "lucide-react";
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { type ConfigSaver, type SaveState, type SettingsDocument, useConfigSaver } from "@/hooks/useSettingsDocument";
import { errorText } from "@/lib/api";
import { cleanName, keyCheckError, optionCardId, splitProfileList } from "@/lib/settingsRules";
import type { Settings, VerifyAnswer } from "@/lib/types";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { cn } from "./ui/cn";
import { Input } from "./ui/input";
import { plainInputProps } from "./ui/plain-input-props";
import { RadioGroup, RadioGroupIndicator, RadioGroupItem } from "./ui/radio-group";
import { StatusText } from "./ui/status-text";

export function SettingsSection({
  title,
  description,
  children,
}: {
  title: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="space-y-3">
      <div>
        <h2 className="text-base font-semibold">{title}</h2>
        {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
      </div>
      {children}
    </section>
  );
}

export function SettingsRow({
  id,
  label,
  description,
  children,
}: {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-3 py-2">
      <div className="min-w-0 flex-1 basis-64">
        <label id={`${id}-label`} htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        {description ? (
          <p id={`${id}-desc`} className="text-sm text-muted-foreground">
            {description}
          </p>
        ) : null}
      </div>
      <div className="max-w-full min-w-0 shrink-0">{children}</div>
    </div>
  );
}

// "Saving…", "Saved" or the error, in space kept for it so nothing moves.
export function SaveStatus({ state, error }: { state?: SaveState; error?: string }) {
  const { t } = useTranslation();
  return (
    <div className="min-h-5">
      {state === "error" ? (
        <StatusText tone="error">{error || t("settings.pieces.saveError")}</StatusText>
      ) : (
        <StatusText>
          {state === "saving" ? t("settings.pieces.saving") : state === "saved" ? t("settings.pieces.saved") : ""}
        </StatusText>
      )}
    </div>
  );
}

// ---- option cards --------------------------------------------------------

export function OptionGroup({
  label,
  value,
  onChange,
  children,
  describedBy,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  children: ReactNode;
  describedBy?: string;
}) {
  return (
    <RadioGroup
      aria-label={label}
      aria-describedby={describedBy}
      value={value}
      onValueChange={onChange}
      className="grid gap-2 sm:grid-cols-2"
    >
      {children}
    </RadioGroup>
  );
}

export function OptionCard({
  group,
  value,
  title,
  description,
  extra,
  badges = [],
  disabled,
  reason,
}: {
  group: string;
  value: string;
  title: ReactNode;
  description?: ReactNode;
  extra?: ReactNode;
  badges?: readonly string[];
  disabled?: boolean;
  reason?: string;
}) {
  const id = optionCardId(group, value);
  return (
    <RadioGroupItem
      id={id}
      value={value}
      disabled={disabled}
      aria-describedby={`${id}-desc`}
      className={cn(
        "group flex h-full min-w-0 flex-col items-start gap-1 rounded-lg border p-3 text-left text-sm transition-colors",
        "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring",
        "data-[state=checked]:border-primary data-[state=checked]:bg-accent",
        disabled ? "cursor-not-allowed border-dashed opacity-60" : "hover:bg-accent/60",
      )}
    >
      <span className="flex w-full flex-wrap items-center gap-2">
        <span className="flex size-4 shrink-0 items-center justify-center rounded-full border group-data-[state=checked]:border-primary">
          <RadioGroupIndicator />
        </span>
        <span className="font-medium break-words">{title}</span>
      </span>
      <span id={`${id}-desc`} className="block text-muted-foreground">
        {description}
        {extra ? <span className="mt-1 block">{extra}</span> : null}
        {disabled && reason ? <span className="mt-1 block">{reason}</span> : null}
      </span>
      {badges.length ? (
        <span className="flex flex-wrap gap-1">
          {badges.map((b) => (
            <Badge key={b} tone="muted">
              {b}
            </Badge>
          ))}
        </span>
      ) : null}
    </RadioGroupItem>
  );
}

// ---- API-key row ---------------------------------------------------------

export function ApiKeyRow({
  id,
  label,
  description,
  keySet,
  onSave,
  onCheck,
  blockedReason,
}: {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  keySet: boolean;
  onSave: (key: string) => Promise<boolean>;
  onCheck?: (key?: string) => Promise<VerifyAnswer>;
  blockedReason?: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  // The typed key lives only here, and is dropped on save, cancel and leaving.
  const [text, setText] = useState("");
  const [error, setError] = useState<string>();
  const { busy, run } = useGuardedAction<"save">();
  const saving = busy !== null;
  const [checking, setChecking] = useState(false);
  // A check's result shows only while the key-set flag is what it was when the check began.
  const [check, setCheck] = useState<{ ok: boolean; text: string; keySet: boolean }>();
  // Only the latest check counts; typing, opening the field or closing drops it.
  const checks = useLatestRequest();
  const field = useRef<HTMLInputElement>(null);
  const main = useRef<HTMLButtonElement>(null);
  // Set by close: the main button takes the focus back once it is shown again.
  const refocus = useRef(false);
  // A layout effect moves the focus in the commit that swaps the field and the button, so no
  // keystroke lands on the page between the two.
  useLayoutEffect(() => {
    if (open) {
      field.current?.focus();
    } else if (refocus.current) {
      refocus.current = false;
      main.current?.focus();
    }
  }, [open]);

  const forgetCheck = () => {
    checks.drop();
    setCheck(undefined);
    setChecking(false);
  };

  const runCheck = async (key?: string) => {
    if (!onCheck) return;
    const signal = checks.next();
    setChecking(true);
    setCheck(undefined);
    const flag = keySet;
    let result: { ok: boolean; text: string; keySet: boolean };
    try {
      const a = await onCheck(key);
      result = a.ok
        ? { ok: true, text: t("settings.keys.checkOk"), keySet: flag }
        : {
            ok: false,
            keySet: flag,
            text: t("settings.keys.checkFailed", {
              error: keyCheckError(a.error) ?? t("settings.keys.checkFailedFallback"),
            }),
          };
    } catch (e) {
      result = { ok: false, text: t("settings.keys.checkError", { error: errorText(e) }), keySet: flag };
    }
    if (signal.aborted) return;
    setChecking(false);
    setCheck(result);
  };

  const close = () => {
    setOpen(false);
    setText("");
    setError(undefined);
    forgetCheck();
    refocus.current = true;
  };

  const save = () => {
    if (saving) return;
    const key = text.trim();
    if (!key) {
      setError(t("settings.transcription.enterKey"));
      field.current?.focus();
      return;
    }
    void run("save", async () => {
      setError(undefined);
      if (await onSave(key)) close();
      else setError(t("settings.transcription.keySaveError"));
    });
  };

  const shownCheck = check?.keySet === keySet ? check : undefined;
  const blocked = !keySet && Boolean(blockedReason);
  const errorId = `${id}-error`;
  return (
    <div className="space-y-2 py-2">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0 flex-1 basis-64">
          <label htmlFor={id} className="text-sm font-medium">
            {label}
          </label>
          {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
        </div>
        {!open ? (
          <div className="flex flex-wrap items-center gap-2">
            {keySet ? (
              <Badge tone="ok">
                <Check aria-hidden className="size-3" />
                {t("setup.badges.keyAdded")}
              </Badge>
            ) : null}
            {keySet && onCheck ? (
              <Button variant="outline" size="sm" busy={checking} onClick={() => void runCheck()}>
                {checking ? t("settings.keys.checking") : t("settings.keys.check")}
              </Button>
            ) : null}
            <Button
              ref={main}
              size="sm"
              variant={keySet ? "outline" : "default"}
              disabled={blocked}
              aria-describedby={blocked ? `${id}-blocked` : undefined}
              onClick={() => {
                forgetCheck();
                setOpen(true);
              }}
            >
              {keySet ? t("settings.transcription.replaceKey") : t("settings.transcription.addKey")}
            </Button>
          </div>
        ) : null}
      </div>
      {blocked && !open ? (
        <p id={`${id}-blocked`} className="text-sm text-muted-foreground">
          {blockedReason}
        </p>
      ) : null}
      {open ? (
        <form
          className="flex flex-wrap items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <Input
            ref={field}
            compact
            id={id}
            name={id.replace(/-/g, "_")}
            type="password"
            {...plainInputProps}
            autoComplete="new-password"
            placeholder={t("settings.transcription.keyPlaceholder")}
            value={text}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? errorId : undefined}
            onChange={(e) => {
              setText(e.target.value);
              setError(undefined);
              forgetCheck();
            }}
            onKeyDown={(e: KeyboardEvent) => {
              if (e.key === "Escape" && !saving) {
                e.preventDefault();
                e.stopPropagation();
                close();
              }
            }}
            className="w-auto flex-1 basis-56"
          />
          <Button variant="outline" size="sm" disabled={saving} onClick={close}>
            {t("common.cancel")}
          </Button>
          {onCheck ? (
            <Button
              variant="outline"
              size="sm"
              busy={checking}
              disabled={saving}
              onClick={() => {
                const key = text.trim();
                if (!key) {
                  setError(t("settings.transcription.enterKey"));
                  field.current?.focus();
                  return;
                }
                void runCheck(key);
              }}
            >
              {checking ? t("settings.keys.checking") : t("settings.keys.check")}
            </Button>
          ) : null}
          <Button type="submit" size="sm" busy={saving}>
            {saving ? t("settings.pieces.saving") : t("settings.transcription.saveKey")}
          </Button>
        </form>
      ) : null}
      <div className="min-h-5">
        {error ? (
          <p id={errorId} role="alert" className="text-sm text-destructive">
            {error}
          </p>
        ) : (
          <StatusText tone={shownCheck?.ok === false ? "error" : "success"}>{shownCheck?.text}</StatusText>
        )}
      </div>
    </div>
  );
}

// ---- text fields saved on leaving ------------------------------------------

// A text field over a stored value: saved when it loses focus (and on Enter
// unless `enterSaves` is false); a changed stored value resets it. `commit`
// gets the trimmed text and returns an error text to show, or nothing.
export function SettingsField({
  id,
  stored,
  commit,
  type = "text",
  placeholder,
  maxLength,
  enterSaves = true,
  escapeRestores = false,
  describedBy,
  inputMode,
  autoComplete,
  className,
  disabled,
}: {
  id: string;
  stored: string;
  commit: (trimmed: string) => string | undefined | Promise<string | undefined>;
  // An e-mail field takes a comma-separated list of addresses.
  type?: "text" | "url" | "email";
  placeholder?: string;
  maxLength?: number;
  enterSaves?: boolean;
  // Escape puts the stored value back and clears the error.
  escapeRestores?: boolean;
  describedBy?: string;
  inputMode?: "numeric" | "url" | "email" | "text";
  autoComplete?: string;
  className?: string;
  disabled?: boolean;
}) {
  const [text, setText] = useState(stored);
  const [error, setError] = useState<string>();
  const [shown, setShown] = useState(stored);
  if (shown !== stored) {
    setShown(stored);
    setText(stored);
    setError(undefined);
  }
  const errorId = `${id}-error`;
  const run = async () => {
    const e = await commit(text.trim());
    setError(e);
  };
  return (
    <div className={cn("w-full min-w-0 sm:w-80", className)}>
      <Input
        id={id}
        compact
        type={type}
        multiple={type === "email" || undefined}
        {...plainInputProps}
        autoComplete={autoComplete ?? "off"}
        inputMode={inputMode}
        placeholder={placeholder}
        maxLength={maxLength}
        disabled={disabled}
        value={text}
        aria-invalid={error ? true : undefined}
        aria-describedby={[describedBy, error ? errorId : undefined].filter(Boolean).join(" ") || undefined}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => void run()}
        onKeyDown={(e) => {
          if (e.key === "Enter" && enterSaves) {
            e.preventDefault();
            void run();
          } else if (e.key === "Escape" && escapeRestores) {
            e.preventDefault();
            setText(stored);
            setError(undefined);
          }
        }}
      />
      {error ? (
        <p id={errorId} role="alert" className="mt-1 text-sm text-destructive">
          {error}
        </p>
      ) : null}
    </div>
  );
}

// ---- profile rows ----------------------------------------------------------

export function ProfileRows({ id, doc, full }: { id: string; doc: SettingsDocument; full?: boolean }) {
  const { t } = useTranslation();
  const profile = doc.settings?.profile;
  const nameSaver = useConfigSaver(doc);
  const aliasSaver = useConfigSaver(doc);
  const emailSaver = useConfigSaver(doc);
  const storedName = profile?.name ?? "";
  const storedAliases = (profile?.aliases ?? []).join(", ");
  const storedEmails = (profile?.emails ?? []).join(", ");
  const save =
    (saver: ConfigSaver, stored: string, profilePatch: NonNullable<Settings["profile"]>) => (text: string) => {
      if (text !== stored) void saver.put({ profile: profilePatch });
      return undefined;
    };
  return (
    <>
      <SettingsRow id={id} label={t("settings.profile.name")} description={t("settings.profile.nameDesc")}>
        <SettingsField
          id={id}
          stored={storedName}
          autoComplete="name"
          maxLength={320}
          placeholder={t("settings.profile.namePlaceholder")}
          describedBy={`${id}-desc`}
          commit={(text) => save(nameSaver, storedName, { name: cleanName(text) })(text)}
        />
        <SaveStatus state={nameSaver.state} error={nameSaver.error} />
      </SettingsRow>
      {full ? (
        <>
          <SettingsRow
            id={`${id}-aliases`}
            label={t("settings.profile.aliases")}
            description={t("settings.profile.aliasesDesc")}
          >
            <SettingsField
              id={`${id}-aliases`}
              stored={storedAliases}
              maxLength={320}
              placeholder={t("settings.profile.aliasesPlaceholder")}
              describedBy={`${id}-aliases-desc`}
              commit={(text) => save(aliasSaver, storedAliases, { aliases: splitProfileList(text) })(text)}
            />
            <SaveStatus state={aliasSaver.state} error={aliasSaver.error} />
          </SettingsRow>
          <SettingsRow
            id={`${id}-emails`}
            label={t("settings.profile.emails")}
            description={t("settings.profile.emailsDesc")}
          >
            <SettingsField
              id={`${id}-emails`}
              type="email"
              inputMode="email"
              stored={storedEmails}
              maxLength={400}
              placeholder="you@example.com, you@work.example"
              describedBy={`${id}-emails-desc`}
              commit={(text) => save(emailSaver, storedEmails, { emails: splitProfileList(text, true) })(text)}
            />
            <SaveStatus state={emailSaver.state} error={emailSaver.error} />
          </SettingsRow>
        </>
      ) : null}
    </>
  );
}
