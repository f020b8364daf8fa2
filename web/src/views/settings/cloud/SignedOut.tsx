// The cloud account while signed out: log-in, sign-up and recovery, and the
// second step (a code) that replaces them while it runs. Every problem shows
// under its field, and the field is focused.
import { useReducer, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { BreachWarning, breachCount, CloudField, codeOf, recoveryCodeInputProps } from "@/components/CloudFields";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { focusLost, useFocusLanding } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import type { MessageKey } from "@/i18n";
import { api, ApiError, cloudChallengeOf, errorText } from "@/lib/api";
import { challengeReasonKey, cleanRecoveryCode, emailProblem, retryAfterOf } from "@/lib/cloud";
import { CodeStepForm, type ResendOutcome } from "./CodeStepForm";
import { signedOutReducer, signedOutStart, type Field, type Flow, type Mode } from "./signedOutForm";

export function SignedOut({
  readStatus,
  dropReads,
  onRecoveryCode,
  dialogOpen,
  initialError,
  landingRef,
}: {
  readStatus: () => void;
  dropReads: () => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  dialogOpen: boolean;
  initialError?: string;
  // The e-mail field, where the focus lands when this view takes the place of
  // the one that held it.
  landingRef: RefObject<HTMLElement | null>;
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
  // The form again after a code step that failed: the button that held the
  // focus has gone, and the focus goes to the e-mail field.
  useFocusLanding(step ? "step" : mode, () => emailRef.current);
  // Focuses a field once the render showing its error (or the form) is done.
  // By then the user may have put the focus on a field of their choice (a
  // click, or a quick Tab after Back): theirs stays, and what they type goes
  // where they put it. Only a focus still on the control that asked, or one
  // that control's going dropped, moves.
  const focus = (f: Field | undefined) => {
    if (!f) return;
    const refs = { email: emailRef, password: passwordRef, recoveryCode: recoveryCodeRef, newPassword: newPasswordRef };
    const asked = document.activeElement;
    setTimeout(() => {
      if (document.activeElement !== asked && !focusLost()) return;
      refs[f].current?.focus();
    });
  };

  // Another form, or the form again after the code step's Back: it starts on
  // its e-mail field (the button pressed has gone, or now does another thing).
  const switchMode = (m: Mode) => {
    dispatch({ type: "mode", mode: m });
    focus("email");
  };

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
        const r = await api.cloudLogin(email.trim(), password, codes);
        // The first sign-in to an account whose sign-up was never confirmed.
        if (r.recovery_code) onRecoveryCode(r.recovery_code, t("settings.cloudSync.recoveryCodeAtFirstLogin"));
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
        // A failure after the account may have been made still brings its recovery code.
        const code = e instanceof ApiError ? e.body?.recovery_code : undefined;
        if (count !== undefined) dispatch({ type: "breached", count });
        else if (typeof code === "string" && code) {
          onRecoveryCode(code, errorText(e));
          // Not confirmed: logging in with what was typed finishes it.
          if (codeOf(e) === "signup_unconfirmed") dispatch({ type: "mode", mode: "login" });
          failForm(errorText(e));
        } else if (e instanceof ApiError && e.status === 409) failForm(t("settings.cloudSync.signupExists"), "email");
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
            dispatch({ type: "submitting" });
            if (step.flow === "recover") void recover(code);
            else void logIn(step.kind === "totp" ? { totp_code: code } : { email_code: code });
          }}
          onResend={step.kind === "email_code" ? () => resend(step.flow) : undefined}
          onBack={() => {
            dispatch({ type: "step-closed" });
            focus("email");
          }}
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
      inputRef={(el) => {
        emailRef.current = el;
        landingRef.current = el;
      }}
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
              {...recoveryCodeInputProps}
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
              <Button type="submit" busy={running}>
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
              <Button type="submit" busy={running}>
                {busy === "signup" ? <Spinner /> : null}
                {busy === "signup" ? t("settings.cloudSync.signingUp") : t("settings.cloudSync.signUp")}
              </Button>
              <Button type="button" variant="outline" disabled={running} onClick={() => switchMode("login")}>
                {t("settings.cloudSync.logInInstead")}
              </Button>
            </>
          ) : (
            <>
              <Button type="submit" busy={running}>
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
