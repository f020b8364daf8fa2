// The cloud account section: sign-up, log-in with its second steps and
// recovery while signed out; the account, sync and security rows while signed
// in. Every operation goes through the local service's cloud routes; the page
// keeps passwords and codes only in its own state while a form needs them.
import { useCallback, useReducer, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  BreachWarning,
  breachCount,
  CloudField,
  CodeStepForm,
  codeOf,
  DevicesList,
  PasswordRow,
  RecoveryCodeDialog,
  type ResendOutcome,
  TwoFactorRow,
} from "@/components/CloudAccountPieces";
import { SettingsSection } from "@/components/SettingsPieces";
import { Button } from "@/components/ui/button";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { usePoll } from "@/hooks/usePoll";
import type { MessageKey } from "@/i18n";
import { api, ApiError, cloudChallengeOf, errorText } from "@/lib/api";
import { challengeReasonKey, cleanRecoveryCode, cloudTime, emailProblem, retryAfterOf } from "@/lib/cloud";
import { bestEffort, desktop } from "@/lib/desktop";
import { formatDateTime } from "@/lib/format";
import type { CloudStatus, SyncResult } from "@/lib/types";
import { LoadState, PageFrame } from "./PageFrame";
import { signedOutReducer, signedOutStart, type Field, type Flow, type Mode } from "./signedOutForm";

const statusEvery = 30_000;

interface Recovery {
  code: string;
  notice?: string;
}

export function CloudPage() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<CloudStatus>();
  const [loadError, setLoadError] = useState<string>();
  const [recovery, setRecovery] = useState<Recovery | null>(null);
  // The form error the signed-in view hands to the signed-out forms when the
  // session ends.
  const [endedMessage, setEndedMessage] = useState<string>();
  // Only the latest status read is shown, and an account action drops the
  // read still on its way.
  const reads = useLatestRequest();

  // Settles once the answer is shown (or dropped); it never fails.
  const statusRead = useCallback((): Promise<void> => {
    const signal = reads.next();
    return api.cloudStatus(signal).then(
      (s) => {
        if (signal.aborted) return;
        setStatus(s);
        setLoadError(undefined);
        if (s.logged_in) setEndedMessage(undefined);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        setLoadError(errorText(e));
      },
    );
  }, [reads]);
  const readStatus = useCallback(() => void statusRead(), [statusRead]);
  const dropReads = reads.drop;
  // The service has signed this computer out (a log-out, or a session the
  // cloud ended): the log-in forms show at once rather than when the status
  // read that follows answers, so a form the user opens meanwhile is not swapped
  // out from under them, and no read sent before now is shown.
  const signedOut = useCallback(
    (message?: string) => {
      setEndedMessage(message);
      setStatus((s) => (s?.logged_in ? { logged_in: false, api_base_url: s.api_base_url, account_stored: true } : s));
      readStatus();
    },
    [readStatus],
  );

  // Read when the page opens, then 30 s after each answer while the page is
  // open, whether or not the window is visible.
  usePoll(statusRead, { onAnswer: () => undefined }, statusEvery, "status");

  const showRecovery = useCallback((code: string, notice?: string) => setRecovery({ code, notice }), []);

  return (
    <PageFrame
      title={t("settings.nav.cloudSync")}
      description={`${t("settings.cloudSync.privacyIntro")} ${t("settings.cloudSync.summaryNote")}`}
    >
      {status === undefined ? (
        <LoadState
          loading={loadError === undefined}
          error={loadError !== undefined ? t("settings.cloudSync.loadError", { error: loadError }) : undefined}
          loadingText={t("settings.cloudSync.loading")}
          onRetry={() => {
            setLoadError(undefined);
            readStatus();
          }}
        />
      ) : (
        <>
          {loadError !== undefined ? (
            <div role="alert" className="flex flex-wrap items-center gap-2">
              <p className="text-sm break-words text-destructive">
                {t("settings.cloudSync.loadError", { error: loadError })}
              </p>
              <Button variant="outline" size="sm" onClick={readStatus}>
                {t("common.tryAgain")}
              </Button>
            </div>
          ) : null}
          {status.logged_in ? (
            <SignedIn
              status={status}
              readStatus={readStatus}
              dropReads={dropReads}
              onRecoveryCode={showRecovery}
              onSignedOut={signedOut}
            />
          ) : (
            <SignedOut
              readStatus={readStatus}
              dropReads={dropReads}
              onRecoveryCode={showRecovery}
              dialogOpen={recovery !== null}
              initialError={endedMessage}
            />
          )}
        </>
      )}
      <RecoveryCodeDialog
        code={recovery?.code ?? null}
        notice={recovery?.notice}
        onAcknowledged={() => setRecovery(null)}
      />
    </PageFrame>
  );
}

// ---- signed out ----------------------------------------------------------------

function SignedOut({
  readStatus,
  dropReads,
  onRecoveryCode,
  dialogOpen,
  initialError,
}: {
  readStatus: () => void;
  dropReads: () => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  dialogOpen: boolean;
  initialError?: string;
}) {
  const { t } = useTranslation();
  const [form, dispatch] = useReducer(signedOutReducer, initialError, signedOutStart);
  const { mode, errors, formError, breached, step } = form;
  const { email, password, recoveryCode, newPassword } = form.fields;
  const { busy, run } = useGuardedAction<"login" | "signup" | "recover">();
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const recoveryCodeRef = useRef<HTMLInputElement>(null);
  const newPasswordRef = useRef<HTMLInputElement>(null);
  // Focuses a field once the render showing its error is done.
  const focus = (f: Field | undefined) => {
    if (!f) return;
    const refs = { email: emailRef, password: passwordRef, recoveryCode: recoveryCodeRef, newPassword: newPasswordRef };
    setTimeout(() => refs[f].current?.focus());
  };

  const switchMode = (m: Mode) => dispatch({ type: "mode", mode: m });

  // Checks fields in order; shows every problem and focuses the first.
  const check = (rules: [Field, MessageKey | undefined][]): boolean => {
    const found: Partial<Record<Field, string>> = {};
    for (const [f, key] of rules) if (key) found[f] = t(key);
    dispatch({ type: "checked", errors: found });
    const first = rules.find(([, key]) => key)?.[0];
    focus(first);
    return first === undefined;
  };

  const failForm = (text: string, field?: Field) => {
    dispatch({ type: "failed", text, field });
    focus(field);
  };

  const recoverDone = (code: string, twoFactorOff: boolean) => {
    onRecoveryCode(code, twoFactorOff ? t("settings.cloudSync.twoFactorOffByRecovery") : undefined);
    dispatch({ type: "recovered" });
    readStatus();
  };

  // A challenge keeps or replaces the step; its reason gives the step's error.
  const challenged = (e: unknown, flow: Flow): boolean => {
    const c = cloudChallengeOf(e);
    if (!c) return false;
    const key = challengeReasonKey(c.challenge, c.reason);
    dispatch({ type: "step", step: { kind: c.challenge, flow, error: key ? t(key) : undefined } });
    return true;
  };

  const logIn = (codes: { email_code?: string; totp_code?: string } = {}) =>
    run("login", async () => {
      dropReads();
      try {
        await api.cloudLogin(email.trim(), password, codes);
        dispatch({ type: "signed-in" });
        readStatus();
      } catch (e) {
        if (challenged(e, "login")) return;
        if (e instanceof ApiError && e.status === 401)
          failForm(t("settings.cloudSync.loginBadCredentials"), "password");
        else failForm(errorText(e));
      }
    });

  const signUp = (acceptBreached = false) =>
    run("signup", async () => {
      dropReads();
      try {
        const r = await api.cloudSignup(email.trim(), password, acceptBreached);
        onRecoveryCode(r.recovery_code);
        const verify = r.verification_required === true;
        dispatch({ type: "signed-up", verify });
        if (!verify) readStatus();
      } catch (e) {
        const count = breachCount(e);
        if (count !== undefined) dispatch({ type: "breached", count });
        else if (e instanceof ApiError && e.status === 409) failForm(t("settings.cloudSync.signupExists"), "email");
        else failForm(errorText(e));
      }
    });

  const recover = (emailCode?: string) =>
    run("recover", async () => {
      dropReads();
      try {
        const r = await api.recoverAccount({
          email: email.trim(),
          recovery_code: cleanRecoveryCode(recoveryCode),
          new_password: newPassword,
          ...(emailCode ? { email_code: emailCode } : {}),
        });
        recoverDone(r.recovery_code, r.two_factor_disabled);
      } catch (e) {
        if (challenged(e, "recover")) return;
        if (e instanceof ApiError && e.status === 401) failForm(t("settings.cloudSync.recoverBadCode"), "recoveryCode");
        else failForm(errorText(e));
      }
    });

  const resend = async (flow: Flow): Promise<ResendOutcome> => {
    try {
      if (flow === "login") {
        await api.resendEmailCode(email.trim(), password);
        return { sent: t("settings.cloudSync.codeResent", { email: email.trim() }) };
      }
      const r = await api.recoverAccount({
        email: email.trim(),
        recovery_code: cleanRecoveryCode(recoveryCode),
        new_password: newPassword,
      });
      // No code was needed after all: the recovery went through.
      recoverDone(r.recovery_code, r.two_factor_disabled);
      return { sent: "" };
    } catch (e) {
      if (flow === "recover" && cloudChallengeOf(e))
        return { sent: t("settings.cloudSync.codeResentRecover", { email: email.trim() }) };
      if (flow === "login" && codeOf(e) === "already_verified") {
        dispatch({ type: "step-closed" });
        void logIn();
        return { sent: "" };
      }
      const wait = codeOf(e) === "resend_throttled" ? retryAfterOf((e as ApiError).body) : undefined;
      if (wait !== undefined) return { wait };
      return { error: errorText(e) };
    }
  };

  const submit = () => {
    dispatch({ type: "submitting" });
    if (mode === "forgot") {
      const ok = check([
        ["email", email.trim() ? undefined : "settings.cloudSync.emailRequired"],
        ["recoveryCode", recoveryCode.trim() ? undefined : "settings.cloudSync.recoverCodeRequired"],
        ["newPassword", newPassword.trim() ? undefined : "settings.cloudSync.newPasswordRequired"],
      ]);
      if (ok) void recover();
      return;
    }
    const ok = check([
      ["email", emailProblem(email)],
      [
        "password",
        password.trim()
          ? undefined
          : mode === "signup"
            ? "settings.cloudSync.passwordNew"
            : "settings.cloudSync.passwordRequired",
      ],
    ]);
    if (!ok) return;
    if (mode === "signup") void signUp();
    else void logIn();
  };

  if (step) {
    return (
      <div className="max-w-xl">
        <CodeStepForm
          key={`${step.kind}-${step.flow}`}
          kind={step.kind}
          email={email}
          busy={busy !== null}
          error={step.error}
          active={!dialogOpen}
          onSubmit={(code) => {
            if (step.flow === "recover") void recover(code);
            else void logIn(step.kind === "totp" ? { totp_code: code } : { email_code: code });
          }}
          onResend={step.kind === "email_code" ? () => resend(step.flow) : undefined}
          onBack={() => dispatch({ type: "step-closed" })}
        />
      </div>
    );
  }

  const running = busy !== null;
  const errorOf = (f: Field) => errors[f] ?? (formError?.field === f ? formError.text : undefined);
  const typed = (field: Field, value: string) => dispatch({ type: "typed", field, value });
  const emailField = (
    <CloudField
      id="cloud-email"
      label={t("settings.cloudSync.emailLabel")}
      type="email"
      name="email"
      autoComplete="username"
      placeholder="name@example.com"
      spellCheck={false}
      inputRef={emailRef}
      error={errorOf("email")}
      value={email}
      onChange={(e) => typed("email", e.target.value)}
    />
  );
  return (
    <div className="max-w-xl">
      <form
        className="grid gap-2"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!running) submit();
        }}
      >
        {mode === "forgot" ? (
          <>
            <p className="text-sm text-muted-foreground">{t("settings.cloudSync.recoverIntro")}</p>
            {emailField}
            <CloudField
              id="cloud-recovery-code"
              label={t("settings.cloudSync.recoveryCodeLabel")}
              {...plainInputProps}
              className="h-9 w-full max-w-sm rounded-md border bg-background px-2 font-mono text-sm uppercase"
              placeholder="XXXXX-XXXXX-XXXXX-…"
              inputRef={recoveryCodeRef}
              error={errorOf("recoveryCode")}
              value={recoveryCode}
              onChange={(e) => typed("recoveryCode", e.target.value)}
            />
            <CloudField
              id="cloud-new-password"
              label={t("settings.cloudSync.newPasswordLabel")}
              type="password"
              autoComplete="new-password"
              inputRef={newPasswordRef}
              error={errorOf("newPassword")}
              value={newPassword}
              onChange={(e) => typed("newPassword", e.target.value)}
            />
          </>
        ) : (
          <>
            {emailField}
            <CloudField
              id="cloud-password"
              label={t("settings.cloudSync.passwordLabel")}
              description={mode === "signup" ? t("settings.cloudSync.passwordDesc") : undefined}
              type="password"
              name="password"
              autoComplete={mode === "signup" ? "new-password" : "current-password"}
              inputRef={passwordRef}
              error={errorOf("password")}
              value={password}
              onChange={(e) => typed("password", e.target.value)}
            />
          </>
        )}
        {formError && !formError.field ? (
          <p role="alert" className="text-sm break-words text-destructive">
            {formError.text}
          </p>
        ) : null}
        {breached !== undefined && mode === "signup" ? (
          <BreachWarning
            count={breached}
            busy={running}
            onChooseAnother={() => {
              dispatch({ type: "choose-another-password" });
              focus("password");
            }}
            onUseAnyway={() => void signUp(true)}
          />
        ) : null}
        <div className="flex flex-wrap items-center gap-2">
          {mode === "login" ? (
            <>
              <Button type="submit" disabled={running}>
                {busy === "login" ? <Spinner /> : null}
                {busy === "login" ? t("settings.cloudSync.loggingIn") : t("settings.cloudSync.logIn")}
              </Button>
              <Button type="button" variant="outline" disabled={running} onClick={() => switchMode("signup")}>
                {t("settings.cloudSync.createAccount")}
              </Button>
              <Button type="button" variant="link" disabled={running} onClick={() => switchMode("forgot")}>
                {t("settings.cloudSync.forgotPassword")}
              </Button>
            </>
          ) : mode === "signup" ? (
            <>
              <Button type="submit" disabled={running}>
                {busy === "signup" ? <Spinner /> : null}
                {busy === "signup" ? t("settings.cloudSync.signingUp") : t("settings.cloudSync.signUp")}
              </Button>
              <Button type="button" variant="outline" disabled={running} onClick={() => switchMode("login")}>
                {t("settings.cloudSync.logInInstead")}
              </Button>
            </>
          ) : (
            <>
              <Button type="submit" disabled={running}>
                {busy === "recover" ? <Spinner /> : null}
                {busy === "recover" ? t("settings.cloudSync.recovering") : t("settings.cloudSync.recoverButton")}
              </Button>
              <Button type="button" variant="ghost" disabled={running} onClick={() => switchMode("login")}>
                {t("common.back")}
              </Button>
            </>
          )}
        </div>
      </form>
    </div>
  );
}

// ---- signed in -----------------------------------------------------------------

function SignedIn({
  status,
  readStatus,
  dropReads,
  onRecoveryCode,
  onSignedOut,
}: {
  status: Extract<CloudStatus, { logged_in: true }>;
  readStatus: () => void;
  dropReads: () => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  onSignedOut: (message?: string) => void;
}) {
  const { t } = useTranslation();
  const [sync, setSync] = useState<SyncResult>();
  const [syncError, setSyncError] = useState<string>();
  const [logoutError, setLogoutError] = useState<string>();
  const logoutRun = useGuardedAction<"logout">();
  const syncRun = useGuardedAction<"sync">();

  const ended = (message?: string) => {
    setSync(undefined);
    setSyncError(undefined);
    onSignedOut(message);
  };

  const logOut = () =>
    logoutRun.run("logout", async () => {
      setLogoutError(undefined);
      dropReads();
      try {
        await api.cloudLogout();
        ended();
      } catch (e) {
        setLogoutError(t("settings.cloudSync.logoutError", { error: errorText(e) }));
      }
    });

  const syncNow = () =>
    syncRun.run("sync", async () => {
      try {
        const r = await api.cloudSync();
        void bestEffort(desktop.notifyCloudSyncConflict(r.conflicted?.length ?? 0));
        setSync(r);
        setSyncError(undefined);
        readStatus();
      } catch (e) {
        if (codeOf(e) === "session_ended") {
          ended(errorText(e));
          return;
        }
        setSync(undefined);
        setSyncError(t("settings.cloudSync.syncError", { error: errorText(e) }));
      }
    });

  const since = cloudTime(status.logged_in_at);
  const last = cloudTime(status.last_sync_at);
  const conflicts = sync?.conflicted ?? [];
  const failed = sync?.failed ?? [];
  // While the log-out is on its way nothing else on the account can be started:
  // the view goes with the session.
  return (
    <fieldset disabled={logoutRun.busy !== null} className="min-w-0 space-y-6">
      <SettingsSection title={t("settings.cloudSync.accountLabel")}>
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div className="min-w-0">
            <p className="text-sm text-muted-foreground">
              {since
                ? t("settings.cloudSync.loggedInOn", { date: formatDateTime(since) })
                : t("settings.cloudSync.loggedIn")}
            </p>
            <p className="text-sm font-medium break-all" data-testid="cloud-email">
              {status.email}
            </p>
          </div>
          <Button variant="outline" size="sm" disabled={logoutRun.busy !== null} onClick={() => void logOut()}>
            {logoutRun.busy ? t("settings.cloudSync.loggingOut") : t("settings.cloudSync.logOut")}
          </Button>
        </div>
        <StatusText tone="error">{logoutError}</StatusText>
      </SettingsSection>
      <SettingsSection title={t("settings.cloudSync.lastSyncLabel")}>
        <div className="flex flex-wrap items-center justify-between gap-3">
          <p className="text-sm" data-testid="last-sync">
            {last ? formatDateTime(last) : t("settings.cloudSync.neverSynced")}
          </p>
          <Button size="sm" disabled={syncRun.busy !== null} onClick={() => void syncNow()}>
            {syncRun.busy ? <Spinner /> : null}
            {syncRun.busy ? t("settings.cloudSync.syncing") : t("settings.cloudSync.syncNow")}
          </Button>
        </div>
        <StatusText tone={syncError ? "error" : "muted"}>
          {syncError ??
            (sync
              ? [
                  t("settings.cloudSync.syncUploaded", { count: sync.pushed?.length ?? 0 }),
                  t("settings.cloudSync.syncDownloaded", { count: sync.pulled?.length ?? 0 }),
                  ...(conflicts.length ? [t("settings.cloudSync.syncConflicts", { count: conflicts.length })] : []),
                  ...(failed.length ? [t("settings.cloudSync.syncFailed", { count: failed.length })] : []),
                ].join(" · ")
              : "")}
        </StatusText>
        {conflicts.length ? (
          <div className="space-y-1">
            <p className="text-sm">{t("settings.cloudSync.conflictNote")}</p>
            <ul className="font-mono text-sm break-all" data-testid="conflicts">
              {conflicts.map((id) => (
                <li key={id}>{id}</li>
              ))}
            </ul>
          </div>
        ) : null}
        {failed.length ? (
          <div className="space-y-1">
            <p className="text-sm">{t("settings.cloudSync.failedNote")}</p>
            <ul className="text-sm" data-testid="sync-failed">
              {failed.map((f, i) => (
                // A pass names a meeting once; the index keys a repeat all the same.
                <li key={`${i}:${f.id}`} className="break-words">
                  <span className="font-mono break-all">{f.id}</span>: {f.error}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
      </SettingsSection>
      <SettingsSection
        title={t("settings.cloudSync.security.title")}
        description={t("settings.cloudSync.security.desc")}
      >
        <div className="rounded-md border px-4">
          <PasswordRow
            email={status.email}
            onSessionEnded={ended}
            onRecoveryCode={onRecoveryCode}
            readStatus={readStatus}
          />
          <TwoFactorRow enabled={status.totp_enabled} onSessionEnded={ended} readStatus={readStatus} />
          <DevicesList onSessionEnded={ended} />
        </div>
      </SettingsSection>
    </fieldset>
  );
}
