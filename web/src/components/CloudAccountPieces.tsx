// Pieces of the cloud account page: a labelled field with its error, the
// recovery-code dialog, the step asking for an e-mailed or authenticator
// code, the breached-password warning, and the security rows (password,
// two-factor, signed-in devices). Secrets live only in these components'
// state and are dropped when a form closes.
import { QRCodeSVG } from "qrcode.react";
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type InputHTMLAttributes,
  type ReactNode,
  type RefObject,
} from "react";
import { useTranslation } from "react-i18next";
import { useCopy } from "@/hooks/useCopy";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { api, ApiError, errorText } from "@/lib/api";
import { cleanOneTimeCode, cleanRecoveryCode, groupSecret, type CodeKind } from "@/lib/cloud";
import { formatDateTime } from "@/lib/format";
import type { CloudSession, TotpSetupAnswer } from "@/lib/types";
import { Badge } from "./SettingsPieces";
import { AlertDialog, AlertDialogContent, AlertDialogDescription, AlertDialogTitle } from "./ui/alert-dialog";
import { Button } from "./ui/button";
import { Checkbox } from "./ui/checkbox";
import { ConfirmDialog } from "./ui/confirm-dialog";
import { Input } from "./ui/input";
import { plainInputProps } from "./ui/plain-input-props";
import { Skeleton } from "./ui/skeleton";
import { Spinner } from "./ui/spinner";
import { StatusText } from "./ui/status-text";

export const codeOf = (e: unknown) => (e instanceof ApiError ? e.code : undefined);

// ---- field -----------------------------------------------------------------

export function CloudField({
  id,
  label,
  description,
  error,
  inputRef,
  ...input
}: {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  error?: string;
  inputRef?: RefObject<HTMLInputElement | null>;
} & InputHTMLAttributes<HTMLInputElement>) {
  const describedBy = [description ? `${id}-desc` : "", error ? `${id}-error` : ""].filter(Boolean).join(" ");
  return (
    <div className="grid gap-1">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      {description ? (
        <p id={`${id}-desc`} className="text-sm text-muted-foreground">
          {description}
        </p>
      ) : null}
      <Input
        id={id}
        ref={inputRef}
        aria-invalid={error ? true : undefined}
        aria-describedby={describedBy || undefined}
        className="max-w-sm"
        {...input}
      />
      <p id={`${id}-error`} className="min-h-5 text-sm break-words text-destructive">
        {error}
      </p>
    </div>
  );
}

// The one-time code field of a code step and the two-factor forms.
export function codeInputProps(): InputHTMLAttributes<HTMLInputElement> {
  return {
    ...plainInputProps,
    type: "text",
    inputMode: "numeric",
    autoComplete: "one-time-code",
    pattern: "[0-9 ]*",
    maxLength: 8,
    placeholder: "123456",
    className: "h-9 w-40 rounded-md border bg-background px-2 font-mono text-sm",
  };
}

// ---- recovery code ---------------------------------------------------------

export function RecoveryCodeDialog({
  code,
  notice,
  onAcknowledged,
}: {
  code: string | null;
  notice?: string;
  onAcknowledged: () => void;
}) {
  const { t } = useTranslation();
  const copy = useCopy();
  return (
    <AlertDialog open={code !== null}>
      <AlertDialogContent onEscapeKeyDown={(e) => e.preventDefault()} className="w-[min(30rem,calc(100vw-2rem))]">
        <AlertDialogTitle>{t("recoveryCode.title")}</AlertDialogTitle>
        <AlertDialogDescription>{t("recoveryCode.description")}</AlertDialogDescription>
        {notice ? <p className="text-sm break-words text-warning">{notice}</p> : null}
        <p
          data-testid="recovery-code"
          className="rounded-md border bg-muted p-3 text-center font-mono text-lg break-all select-all"
        >
          {code}
        </p>
        <StatusText tone={copy.state === "failed" ? "error" : "muted"}>
          {copy.state === "copied"
            ? t("recoveryCode.copied")
            : copy.state === "failed"
              ? t("recoveryCode.copyFailed")
              : ""}
        </StatusText>
        <div className="flex flex-wrap justify-end gap-2">
          <Button
            variant="outline"
            onClick={() => {
              if (code !== null) copy.copy(code);
            }}
          >
            {t("recoveryCode.copyCode")}
          </Button>
          <Button
            onClick={() => {
              copy.reset();
              onAcknowledged();
            }}
          >
            {t("recoveryCode.acked")}
          </Button>
        </div>
      </AlertDialogContent>
    </AlertDialog>
  );
}

// ---- code step ---------------------------------------------------------------

// What a resend came to: a message to show, a wait imposed by the service, or
// a failure.
export type ResendOutcome = { sent: string } | { wait: number } | { error: string };

const resendBlock = 60;

export function CodeStepForm({
  kind,
  email,
  busy,
  error,
  active,
  onSubmit,
  onResend,
  onBack,
}: {
  kind: CodeKind;
  email: string;
  busy: boolean;
  error?: string;
  active: boolean;
  onSubmit: (code: string) => void;
  onResend?: () => Promise<ResendOutcome>;
  onBack: () => void;
}) {
  const { t } = useTranslation();
  const [code, setCode] = useState("");
  const [required, setRequired] = useState(false);
  const [wait, setWait] = useState(onResend ? resendBlock : 0);
  const resendRun = useGuardedAction<"resend">();
  const resending = resendRun.busy !== null;
  const [resent, setResent] = useState<{ text: string; tone: "muted" | "error" }>();
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (active) field.current?.focus();
  }, [active]);
  useEffect(() => {
    if (error) field.current?.select();
  }, [error]);
  // The countdown of the resend button, stopped when the step goes.
  const counting = wait > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setWait((w) => Math.max(0, w - 1)), 1000);
    return () => clearInterval(timer);
  }, [counting]);

  const resend = () => {
    if (!onResend || wait > 0) return;
    void resendRun.run("resend", async () => {
      const r = await onResend();
      if ("sent" in r) {
        setWait(resendBlock);
        setResent({ text: r.sent, tone: "muted" });
      } else if ("wait" in r) {
        setWait(r.wait);
        setResent({ text: t("settings.cloudSync.resendWait"), tone: "error" });
      } else {
        setResent({ text: t("settings.cloudSync.resendError", { error: r.error }), tone: "error" });
      }
    });
  };

  const shown = required ? t("settings.cloudSync.codeRequired") : error;
  return (
    <form
      className="grid gap-3"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (busy) return;
        if (!code.trim()) {
          setRequired(true);
          field.current?.focus();
          return;
        }
        onSubmit(cleanOneTimeCode(code));
      }}
    >
      <p className="text-sm break-words text-muted-foreground">
        {kind === "totp"
          ? t("settings.cloudSync.totpCodeIntro")
          : t("settings.cloudSync.emailCodeIntro", { email: email.trim() })}
      </p>
      <CloudField
        id="cloud-code"
        label={kind === "totp" ? t("settings.cloudSync.totpCodeLabel") : t("settings.cloudSync.emailCodeLabel")}
        error={shown}
        inputRef={field}
        {...codeInputProps()}
        name={kind === "totp" ? "totp_code" : "email_code"}
        value={code}
        onChange={(e) => {
          setCode(e.target.value);
          setRequired(false);
        }}
      />
      <div className="flex flex-wrap items-center gap-2">
        <Button type="submit" disabled={busy}>
          {busy ? <Spinner /> : null}
          {busy ? t("settings.cloudSync.verifying") : t("settings.cloudSync.verify")}
        </Button>
        {onResend ? (
          <Button
            type="button"
            variant="outline"
            className="tabular-nums"
            disabled={busy || resending || wait > 0}
            onClick={resend}
          >
            {resending
              ? t("settings.cloudSync.resendingCode")
              : wait > 0
                ? t("settings.cloudSync.resendCodeIn", { seconds: wait })
                : t("settings.cloudSync.resendCode")}
          </Button>
        ) : null}
        <Button type="button" variant="ghost" disabled={busy} onClick={onBack}>
          {t("common.back")}
        </Button>
      </div>
      <StatusText tone={resent?.tone}>{resent?.text}</StatusText>
    </form>
  );
}

// ---- breached password -------------------------------------------------------

export function BreachWarning({
  count,
  busy,
  onChooseAnother,
  onUseAnyway,
}: {
  count: number;
  busy: boolean;
  onChooseAnother: () => void;
  onUseAnyway: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="grid gap-2 rounded-md border border-warning/50 p-3">
      <p className="text-sm break-words">{t("settings.cloudSync.breachedWarning", { count })}</p>
      <div className="flex flex-wrap gap-2">
        <Button type="button" size="sm" variant="outline" disabled={busy} onClick={onChooseAnother}>
          {t("settings.cloudSync.breachedChooseAnother")}
        </Button>
        <Button type="button" size="sm" variant="destructive" disabled={busy} onClick={onUseAnyway}>
          {t("settings.cloudSync.breachedUseAnyway")}
        </Button>
      </div>
    </div>
  );
}

// The breach count of a refused password (1 when the service gives no number).
export function breachCount(e: unknown): number | undefined {
  if (codeOf(e) !== "password_breached") return undefined;
  const n = (e as ApiError).body?.count;
  return typeof n === "number" && n > 0 ? n : 1;
}

// ---- security rows -----------------------------------------------------------

// What a security row tells the page: the session ended (with the message to
// show, if any), or a new recovery code arrived.
export interface SecurityHooks {
  email: string;
  onSessionEnded: (message?: string) => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  readStatus: () => void;
}

function Row({ title, description, children }: { title: ReactNode; description: ReactNode; children: ReactNode }) {
  return (
    <div className="grid gap-2 border-t py-4 first:border-t-0">
      <div>
        <h4 className="text-sm font-medium">{title}</h4>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {children}
    </div>
  );
}

export function PasswordRow({ email, onSessionEnded, onRecoveryCode, readStatus }: SecurityHooks) {
  const { t } = useTranslation();
  const [form, setForm] = useState<"change" | "forgot" | null>(null);
  const [current, setCurrent] = useState("");
  const [code, setCode] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [signOutOthers, setSignOutOthers] = useState(true);
  const [error, setError] = useState<string>();
  const [breached, setBreached] = useState<number>();
  const [notice, setNotice] = useState<string>();
  const first = useRef<HTMLInputElement>(null);
  const { busy, run, alive } = useGuardedAction<"save">();

  useEffect(() => {
    if (form) first.current?.focus();
  }, [form]);

  const open = (which: "change" | "forgot" | null) => {
    setForm(which);
    setCurrent("");
    setCode("");
    setNext("");
    setConfirm("");
    setSignOutOthers(true);
    setError(undefined);
    setBreached(undefined);
  };
  const typed = () => {
    setError(undefined);
    setBreached(undefined);
  };

  const submit = (acceptBreached = false) =>
    run("save", async () => {
      const firstField = form === "change" ? current : code;
      if (!firstField.trim() || !next) {
        setError(
          t(form === "change" ? "settings.cloudSync.password.fillChange" : "settings.cloudSync.password.fillForgot"),
        );
        return;
      }
      if (next !== confirm) {
        setError(t("settings.cloudSync.password.mismatch"));
        return;
      }
      setError(undefined);
      setNotice(undefined);
      try {
        if (form === "change") {
          const r = await api.changePassword(current, next, signOutOthers, acceptBreached);
          open(null);
          setNotice(
            r.signed_out > 0
              ? t("settings.cloudSync.password.changedSignedOut", { count: r.signed_out })
              : t("settings.cloudSync.password.changed"),
          );
        } else {
          const r = await api.recoverAccount({
            email,
            recovery_code: cleanRecoveryCode(code),
            new_password: next,
          });
          if (!alive.current) return;
          open(null);
          setNotice(t("settings.cloudSync.password.reset"));
          onRecoveryCode(
            r.recovery_code,
            r.two_factor_disabled ? t("settings.cloudSync.twoFactorOffByRecovery") : undefined,
          );
          readStatus();
        }
      } catch (e) {
        if (!alive.current) return;
        const c = codeOf(e);
        if (c === "session_ended") {
          onSessionEnded(errorText(e));
          return;
        }
        const count = breachCount(e);
        if (count !== undefined) setBreached(count);
        else if (c === "wrong_password") setError(t("settings.cloudSync.password.wrongCurrent"));
        else if (c === "invalid_recovery_code") setError(t("settings.cloudSync.recoverBadCode"));
        else setError(errorText(e));
      }
    });

  return (
    <Row title={t("settings.cloudSync.password.label")} description={t("settings.cloudSync.password.desc")}>
      {form === null ? (
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" size="sm" onClick={() => open("change")}>
            {t("settings.cloudSync.password.change")}
          </Button>
          <Button variant="ghost" size="sm" onClick={() => open("forgot")}>
            {t("settings.cloudSync.forgotPassword")}
          </Button>
        </div>
      ) : (
        <form
          className="grid gap-2"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            if (breached === undefined) void submit();
          }}
        >
          <p className="text-sm text-muted-foreground">
            {form === "change"
              ? t("settings.cloudSync.password.changeIntro")
              : t("settings.cloudSync.password.forgotIntro")}
          </p>
          {form === "change" ? (
            <CloudField
              id="cloud-current-password"
              label={t("settings.cloudSync.password.current")}
              type="password"
              autoComplete="current-password"
              inputRef={first}
              value={current}
              onChange={(e) => {
                setCurrent(e.target.value);
                typed();
              }}
            />
          ) : (
            <CloudField
              id="cloud-reset-code"
              label={t("settings.cloudSync.recoveryCodeLabel")}
              {...plainInputProps}
              className="h-9 w-full max-w-sm rounded-md border bg-background px-2 font-mono text-sm uppercase"
              placeholder="XXXXX-XXXXX-XXXXX-…"
              inputRef={first}
              value={code}
              onChange={(e) => {
                setCode(e.target.value);
                typed();
              }}
            />
          )}
          <CloudField
            id="cloud-new-password"
            label={t("settings.cloudSync.password.new")}
            type="password"
            autoComplete="new-password"
            value={next}
            onChange={(e) => {
              setNext(e.target.value);
              typed();
            }}
          />
          <CloudField
            id="cloud-confirm-password"
            label={t("settings.cloudSync.password.confirm")}
            type="password"
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => {
              setConfirm(e.target.value);
              typed();
            }}
          />
          {form === "change" ? (
            <label className="flex items-center gap-2 text-sm">
              <Checkbox checked={signOutOthers} onChange={(e) => setSignOutOthers(e.target.checked)} />
              {t("settings.cloudSync.password.signOutOthers")}
            </label>
          ) : null}
          {breached !== undefined ? (
            <BreachWarning
              count={breached}
              busy={busy !== null}
              onChooseAnother={() => setBreached(undefined)}
              onUseAnyway={() => void submit(true)}
            />
          ) : null}
          <StatusText tone="error">{error}</StatusText>
          <div className="flex flex-wrap gap-2">
            <Button type="submit" size="sm" disabled={busy !== null || breached !== undefined}>
              {busy
                ? t("settings.cloudSync.password.saving")
                : t(form === "change" ? "settings.cloudSync.password.change" : "settings.cloudSync.recoverButton")}
            </Button>
            <Button type="button" size="sm" variant="ghost" disabled={busy !== null} onClick={() => open(null)}>
              {t("common.cancel")}
            </Button>
          </div>
        </form>
      )}
      <StatusText>{notice}</StatusText>
    </Row>
  );
}

export function TwoFactorRow({
  enabled,
  onSessionEnded,
  readStatus,
}: {
  enabled: boolean;
  onSessionEnded: (message?: string) => void;
  readStatus: () => void;
}) {
  const { t } = useTranslation();
  const [form, setForm] = useState<"setup" | "off" | null>(null);
  const [setup, setSetup] = useState<TotpSetupAnswer>();
  const [code, setCode] = useState("");
  const [error, setError] = useState<string>();
  const [notice, setNotice] = useState<{ text: string; tone: "muted" | "error" }>();
  const keyCopy = useCopy();
  const field = useRef<HTMLInputElement>(null);
  const { busy, run, alive } = useGuardedAction<"setup" | "submit">();

  useEffect(() => {
    if (form) field.current?.focus();
  }, [form]);
  useEffect(() => {
    if (error) field.current?.select();
  }, [error]);

  const close = () => {
    setForm(null);
    setSetup(undefined);
    setCode("");
    setError(undefined);
    keyCopy.reset();
  };
  // Answers that mean the page's idea of the account is out of date.
  const handled = (e: unknown): boolean => {
    const c = codeOf(e);
    if (c === "session_ended") {
      onSessionEnded(errorText(e));
      return true;
    }
    if (c === "totp_already_enabled" || c === "totp_not_enabled") {
      close();
      setNotice({ text: errorText(e), tone: "error" });
      readStatus();
      return true;
    }
    return false;
  };

  const startSetup = () =>
    run("setup", async () => {
      setNotice(undefined);
      try {
        const s = await api.totpSetup();
        setSetup(s);
        setCode("");
        setError(undefined);
        setForm("setup");
      } catch (e) {
        if (!alive.current || handled(e)) return;
        setNotice({ text: errorText(e), tone: "error" });
      }
    });

  const submit = () =>
    run("submit", async () => {
      if (!code.trim()) {
        setError(t("settings.cloudSync.codeRequired"));
        field.current?.focus();
        return;
      }
      const turningOn = form === "setup";
      try {
        if (turningOn) await api.totpEnable(cleanOneTimeCode(code));
        else await api.totpDisable(cleanOneTimeCode(code));
        if (!alive.current) return;
        close();
        setNotice({
          text: t(
            turningOn ? "settings.cloudSync.security.enabledNotice" : "settings.cloudSync.security.disabledNotice",
          ),
          tone: "muted",
        });
        readStatus();
      } catch (e) {
        if (!alive.current || handled(e)) return;
        setError(errorText(e));
      }
    });

  return (
    <Row
      title={
        <span className="flex flex-wrap items-center gap-2">
          {t("settings.cloudSync.security.twoFactorLabel")}
          <Badge tone={enabled ? "ok" : "muted"}>
            {enabled ? t("settings.cloudSync.security.on") : t("settings.cloudSync.security.off")}
          </Badge>
        </span>
      }
      description={
        enabled ? t("settings.cloudSync.security.twoFactorDescOn") : t("settings.cloudSync.security.twoFactorDescOff")
      }
    >
      {form === null ? (
        <div>
          {enabled ? (
            <Button variant="outline" size="sm" onClick={() => setForm("off")}>
              {t("settings.cloudSync.security.turnOff")}
            </Button>
          ) : (
            <Button variant="outline" size="sm" disabled={busy !== null} onClick={() => void startSetup()}>
              {busy === "setup" ? <Spinner /> : null}
              {busy === "setup"
                ? t("settings.cloudSync.security.startingSetup")
                : t("settings.cloudSync.security.setUp")}
            </Button>
          )}
        </div>
      ) : (
        <form
          className="grid gap-3"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          {form === "setup" && setup ? (
            <>
              <p className="text-sm">{t("settings.cloudSync.security.setupScan")}</p>
              <div className="w-fit rounded-md bg-white p-2">
                <QRCodeSVG
                  value={setup.otpauth_uri}
                  size={160}
                  marginSize={1}
                  bgColor="#ffffff"
                  fgColor="#000000"
                  title={t("settings.cloudSync.security.qrTitle")}
                />
              </div>
              <p className="text-sm">{t("settings.cloudSync.security.setupKey")}</p>
              <div className="flex flex-wrap items-center gap-2">
                <code data-testid="totp-secret" className="rounded bg-muted px-2 py-1 font-mono text-sm break-all">
                  {groupSecret(setup.secret)}
                </code>
                <Button type="button" size="sm" variant="outline" onClick={() => keyCopy.copy(setup.secret)}>
                  {t("settings.cloudSync.security.copyKey")}
                </Button>
              </div>
              <StatusText tone={keyCopy.state === "failed" ? "error" : "muted"}>
                {keyCopy.state === "copied"
                  ? t("settings.cloudSync.security.keyCopied")
                  : keyCopy.state === "failed"
                    ? t("settings.cloudSync.security.keyCopyFailed")
                    : ""}
              </StatusText>
            </>
          ) : (
            <p className="text-sm">{t("settings.cloudSync.security.turnOffIntro")}</p>
          )}
          <CloudField
            id="cloud-totp-code"
            label={
              form === "setup" ? t("settings.cloudSync.security.setupCodeLabel") : t("settings.cloudSync.totpCodeLabel")
            }
            description={form === "setup" ? t("settings.cloudSync.security.setupCodeDesc") : undefined}
            error={error}
            inputRef={field}
            {...codeInputProps()}
            name="totp_code"
            value={code}
            onChange={(e) => {
              setCode(e.target.value);
              setError(undefined);
            }}
          />
          <div className="flex flex-wrap gap-2">
            <Button
              type="submit"
              size="sm"
              variant={form === "off" ? "destructive" : "default"}
              disabled={busy !== null}
            >
              {busy === "submit" ? <Spinner /> : null}
              {form === "setup"
                ? busy === "submit"
                  ? t("settings.cloudSync.security.turningOn")
                  : t("settings.cloudSync.security.turnOn")
                : busy === "submit"
                  ? t("settings.cloudSync.security.turningOff")
                  : t("settings.cloudSync.security.turnOff")}
            </Button>
            <Button type="button" size="sm" variant="ghost" disabled={busy !== null} onClick={close}>
              {t("common.cancel")}
            </Button>
          </div>
        </form>
      )}
      <StatusText tone={notice?.tone}>{notice?.text}</StatusText>
    </Row>
  );
}

// A time of the device list (seconds since 1970) as date and time; nothing
// for a value that is not a time.
function deviceTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "";
  return formatDateTime(new Date(seconds * 1000).toISOString());
}

export function DevicesList({ onSessionEnded }: { onSessionEnded: (message?: string) => void }) {
  const { t } = useTranslation();
  const [sessions, setSessions] = useState<CloudSession[]>();
  const [loadError, setLoadError] = useState<string>();
  const [rowError, setRowError] = useState<string>();
  const [notice, setNotice] = useState<string>();
  const [confirming, setConfirming] = useState(false);
  const [confirmError, setConfirmError] = useState<string>();
  const [signingOut, setSigningOut] = useState<string>();
  const { busy, run, alive } = useGuardedAction<"row" | "others">();
  const reads = useLatestRequest();

  const load = useCallback(() => {
    const signal = reads.next();
    api.cloudSessions(signal).then(
      (a) => {
        if (signal.aborted) return;
        const list = a.sessions ?? [];
        setSessions([...list.filter((s) => s.current), ...list.filter((s) => !s.current)]);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        setLoadError(errorText(e));
      },
    );
  }, [reads]);
  // The list is read when it is shown; actions read it again.
  useEffect(load, [load]);

  const signOut = (s: CloudSession) =>
    run("row", async () => {
      setSigningOut(s.id);
      setRowError(undefined);
      setNotice(undefined);
      try {
        const r = await api.revokeSession(s.id);
        if (!alive.current) return;
        if (r.signed_out) {
          onSessionEnded();
          return;
        }
        setSessions((list) => list?.filter((x) => x.id !== s.id));
      } catch (e) {
        if (!alive.current) return;
        const c = codeOf(e);
        if (c === "session_ended") onSessionEnded(errorText(e));
        else if (c === "session_not_found") load();
        else setRowError(t("settings.cloudSync.security.signOutError", { error: errorText(e) }));
      } finally {
        setSigningOut(undefined);
      }
    });

  const signOutOthers = () =>
    run("others", async () => {
      setConfirmError(undefined);
      try {
        const r = await api.revokeOtherSessions();
        if (!alive.current) return;
        setConfirming(false);
        setNotice(t("settings.cloudSync.security.signedOutOthers", { count: r.revoked }));
        load();
      } catch (e) {
        if (!alive.current) return;
        if (codeOf(e) === "session_ended") {
          setConfirming(false);
          onSessionEnded(errorText(e));
          return;
        }
        setConfirmError(errorText(e));
      }
    });

  const others = (sessions ?? []).some((s) => !s.current);
  return (
    <Row
      title={t("settings.cloudSync.security.devicesLabel")}
      description={t("settings.cloudSync.security.devicesDesc")}
    >
      {loadError !== undefined ? (
        <div role="alert" className="grid gap-2">
          <p className="text-sm break-words text-destructive">
            {t("settings.cloudSync.security.devicesLoadError", { error: loadError })}
          </p>
          <Button
            variant="outline"
            size="sm"
            className="w-fit"
            onClick={() => {
              setLoadError(undefined);
              load();
            }}
          >
            {t("common.tryAgain")}
          </Button>
        </div>
      ) : sessions === undefined ? (
        <div className="grid gap-2">
          <StatusText className="sr-only">{t("settings.cloudSync.security.loadingDevices")}</StatusText>
          <Skeleton className="h-10" />
          <Skeleton className="h-10" />
        </div>
      ) : (
        <ul className="grid gap-2" aria-label={t("settings.cloudSync.security.devicesLabel")}>
          {sessions.map((s) => (
            <li key={s.id} className="flex flex-wrap items-center justify-between gap-2 rounded-md border p-2">
              <div className="min-w-0 flex-1">
                <p className="flex flex-wrap items-center gap-2 text-sm">
                  <span className="truncate font-medium" title={s.device_name}>
                    {s.device_name}
                  </span>
                  {s.current ? <Badge tone="ok">{t("settings.cloudSync.security.thisDevice")}</Badge> : null}
                </p>
                {deviceTime(s.last_seen_at) ? (
                  <p className="text-xs text-muted-foreground">
                    {t("settings.cloudSync.security.lastActive", { time: deviceTime(s.last_seen_at) })}
                  </p>
                ) : null}
              </div>
              <Button
                variant="outline"
                size="sm"
                disabled={busy !== null}
                aria-label={t("settings.cloudSync.security.signOutDevice", { name: s.device_name })}
                onClick={() => void signOut(s)}
              >
                {signingOut === s.id
                  ? t("settings.cloudSync.security.signingOut")
                  : t("settings.cloudSync.security.signOut")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <StatusText tone="error">{rowError}</StatusText>
      <StatusText>{notice}</StatusText>
      {sessions !== undefined ? (
        <Button
          variant="outline"
          size="sm"
          className="w-fit"
          disabled={!others || busy !== null}
          onClick={() => {
            setConfirmError(undefined);
            setConfirming(true);
          }}
        >
          {t("settings.cloudSync.security.signOutOthers")}
        </Button>
      ) : null}
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={t("settings.cloudSync.security.signOutOthersTitle")}
        description={t("settings.cloudSync.security.signOutOthersDesc")}
        confirmLabel={t("settings.cloudSync.security.signOutOthersConfirm")}
        destructive
        pending={busy === "others"}
        error={confirmError}
        onConfirm={() => void signOutOthers()}
      />
    </Row>
  );
}
