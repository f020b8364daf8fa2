// The second step of a log-in or a recovery: the code the cloud service
// e-mailed or the authenticator app shows, with a resend that waits between
// tries.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CloudField, codeInputProps } from "@/components/CloudFields";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { cleanOneTimeCode, type CodeKind } from "@/lib/cloud";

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
        <Button type="submit" busy={busy}>
          {busy ? <Spinner /> : null}
          {busy ? t("settings.cloudSync.verifying") : t("settings.cloudSync.verify")}
        </Button>
        {onResend ? (
          <Button
            type="button"
            variant="outline"
            className="tabular-nums"
            busy={resending}
            aria-disabled={busy || wait > 0}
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
