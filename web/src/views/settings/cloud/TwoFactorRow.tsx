// The two-factor row of the security section: set it up with the QR code or
// the key and a first code, or turn it off with a code.
import { QRCodeSVG } from "qrcode.react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CloudField, codeInputProps, codeOf, SecurityRow } from "@/components/CloudFields";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { CopyStatus } from "@/components/ui/copy-status";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useCopy } from "@/hooks/useCopy";
import { useFocusLanding } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, errorText } from "@/lib/api";
import { cleanOneTimeCode, groupSecret } from "@/lib/cloud";
import type { TotpSetupAnswer } from "@/lib/types";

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
  // What the row last said, with the state it tells of when it tells of one.
  const [notice, setNotice] = useState<{ text: string; tone: "muted" | "error"; enabled?: boolean }>();
  const keyCopy = useCopy();
  const field = useRef<HTMLInputElement>(null);
  // "Set up" or "Turn off": the focus comes back to it when a form closes.
  const rowButton = useRef<HTMLButtonElement>(null);
  const { busy, run, alive } = useGuardedAction<"setup" | "submit">();
  useFocusLanding(form, () => rowButton.current);

  // Two-factor turned on or off by something other than this row's forms (a
  // password reset with the recovery code, another device): a form opened for
  // the old state closes, and a notice that tells of the old state, or that
  // came before the change, goes with it.
  const [shownFor, setShownFor] = useState(enabled);
  if (enabled !== shownFor) {
    setShownFor(enabled);
    if (notice?.enabled !== enabled) setNotice(undefined);
    if (form !== null && busy === null) {
      setForm(null);
      setSetup(undefined);
      setCode("");
      setError(undefined);
    }
  }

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
      setNotice({ text: errorText(e), tone: "error", enabled: c === "totp_already_enabled" });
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
        keyCopy.reset();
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
      // The error of the try before goes, so that a refusal of this one is
      // said again and its code selected even when it is the same.
      setError(undefined);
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
          enabled: turningOn,
        });
        readStatus();
      } catch (e) {
        if (!alive.current || handled(e)) return;
        setError(errorText(e));
      }
    });

  return (
    <SecurityRow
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
            <Button ref={rowButton} variant="outline" size="sm" onClick={() => setForm("off")}>
              {t("settings.cloudSync.security.turnOff")}
            </Button>
          ) : (
            <Button ref={rowButton} variant="outline" size="sm" busy={busy !== null} onClick={() => void startSetup()}>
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
              <CopyStatus
                state={keyCopy.state}
                copied={t("settings.cloudSync.security.keyCopied")}
                failed={t("settings.cloudSync.security.keyCopyFailed")}
              />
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
            <Button type="submit" size="sm" variant={form === "off" ? "destructive" : "default"} busy={busy !== null}>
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
    </SecurityRow>
  );
}
