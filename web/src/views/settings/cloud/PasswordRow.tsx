// The password row of the security section: change the password, or reset it
// with the recovery code. The typed passwords live only while the form is open.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  BreachWarning,
  breachCount,
  CloudField,
  codeOf,
  recoveryCodeInputProps,
  recoveryRefused,
  SecurityRow,
} from "@/components/CloudFields";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { StatusText } from "@/components/ui/status-text";
import { useFocusLanding } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, errorText } from "@/lib/api";
import { cleanRecoveryCode } from "@/lib/cloud";

// What the row tells the page: the session ended (with the message to show,
// if any), a new recovery code arrived, or the status should be read again.
interface PasswordRowProps {
  email: string;
  onSessionEnded: (message?: string) => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  readStatus: () => void;
}

export function PasswordRow({ email, onSessionEnded, onRecoveryCode, readStatus }: PasswordRowProps) {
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
  const nextField = useRef<HTMLInputElement>(null);
  const changeButton = useRef<HTMLButtonElement>(null);
  const forgotButton = useRef<HTMLButtonElement>(null);
  // The form last opened: its button gets the focus back when the form closes.
  const opened = useRef<"change" | "forgot">("change");
  const { busy, run, alive } = useGuardedAction<"save">();

  useEffect(() => {
    if (form) first.current?.focus();
  }, [form]);
  useFocusLanding(form, () => (opened.current === "change" ? changeButton : forgotButton).current);

  const open = (which: "change" | "forgot" | null) => {
    if (which) opened.current = which;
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
        else if (form === "forgot" && recoveryRefused(e)) setError(t("settings.cloudSync.recoverBadCode"));
        else setError(errorText(e));
      }
    });

  return (
    <SecurityRow title={t("settings.cloudSync.password.label")} description={t("settings.cloudSync.password.desc")}>
      {form === null ? (
        <div className="flex flex-wrap gap-2">
          <Button ref={changeButton} variant="outline" size="sm" onClick={() => open("change")}>
            {t("settings.cloudSync.password.change")}
          </Button>
          <Button ref={forgotButton} variant="ghost" size="sm" onClick={() => open("forgot")}>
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
              {...recoveryCodeInputProps}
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
            inputRef={nextField}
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
              onChooseAnother={() => {
                // As in the sign-up: the refused password goes, and the field
                // waits for another.
                setBreached(undefined);
                setNext("");
                setConfirm("");
                nextField.current?.focus();
              }}
              onUseAnyway={() => void submit(true)}
            />
          ) : null}
          <StatusText tone="error">{error}</StatusText>
          <div className="flex flex-wrap gap-2">
            <Button type="submit" size="sm" busy={busy !== null} aria-disabled={breached !== undefined}>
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
    </SecurityRow>
  );
}
