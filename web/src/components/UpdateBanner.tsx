import { useTranslation } from "react-i18next";
import { formatDay } from "@/lib/format";
import { useUpdateStore } from "@/hooks/useUpdateStore";
import { hasAllowedScheme } from "@/lib/update";
import { Button } from "./ui/button";
import { UpdateConfirmText } from "./UpdateConfirmText";
import { ExternalLink } from "./ui/external-link";
import { StatusText } from "./ui/status-text";

export function UpdateBanner() {
  const { t } = useTranslation();
  const u = useUpdateStore();
  const s = u.status;
  if (!s) return null;
  const version = s.latestVersion ?? "";
  let first: React.ReactNode;
  switch (u.phase) {
    case "confirm":
      first = (
        <>
          <strong>{t("updateBanner.confirmTitle", { version })}</strong> <UpdateConfirmText />
        </>
      );
      break;
    case "downloading":
      first = t("updateBanner.downloading", { version });
      break;
    case "cancelling":
      first = t("updateBanner.cancelling");
      break;
    case "applying":
      first = t("updateBanner.applying", { version });
      break;
    default:
      first = (
        <>
          <strong>{t("updateBanner.available", { version })}</strong>
          {s.publishedAt ? t("updateBanner.released", { date: formatDay(s.publishedAt) }) : null}
        </>
      );
  }
  const selfInstall = s.selfInstall !== false;
  // An update applied before this start that gave up says why until the user acts.
  const notInstalled =
    u.phase === "idle" && !u.error && !u.notice && s.notInstalled
      ? t("updateBanner.notInstalled", { reason: s.notInstalled })
      : undefined;
  return (
    <section
      aria-label={t("updateBanner.region")}
      className="flex flex-wrap items-center gap-3 border-b bg-secondary/60 px-6 py-3 text-sm"
    >
      <div className="min-w-0 flex-1">
        <p>{first}</p>
        <StatusText tone={u.error ? "error" : notInstalled ? "warning" : "muted"}>
          {u.error ?? u.notice ?? notInstalled}
        </StatusText>
      </div>
      <div className="flex flex-wrap gap-2">
        {hasAllowedScheme(s.notesURL, ["https", "http"]) && (
          <Button variant="link" size="sm" asChild>
            <ExternalLink href={s.notesURL as string}>{t("updateBanner.releaseNotes")}</ExternalLink>
          </Button>
        )}
        {!selfInstall && u.phase === "idle" && (
          <>
            <Button variant="ghost" size="sm" onClick={u.dismiss}>
              {t("app.dismiss")}
            </Button>
            <Button size="sm" onClick={() => void u.openDownload()}>
              {t("updateBanner.downloadUpdate")}
            </Button>
          </>
        )}
        {selfInstall && u.phase === "idle" && (
          <>
            <Button variant="ghost" size="sm" onClick={u.dismiss}>
              {t("app.dismiss")}
            </Button>
            <Button size="sm" onClick={() => void u.download()}>
              {t("updateBanner.downloadUpdate")}
            </Button>
          </>
        )}
        {selfInstall && u.phase === "downloading" && (
          <Button variant="outline" size="sm" onClick={() => void u.cancel()}>
            {t("updateBanner.cancelDownload")}
          </Button>
        )}
        {selfInstall && u.phase === "cancelling" && (
          <Button variant="outline" size="sm" disabled>
            {t("updateBanner.cancellingShort")}
          </Button>
        )}
        {selfInstall && u.phase === "confirm" && (
          <>
            <Button variant="ghost" size="sm" onClick={u.dismiss}>
              {t("updateBanner.notNow")}
            </Button>
            <Button size="sm" onClick={() => void u.apply()}>
              {t("updateBanner.installRestart")}
            </Button>
          </>
        )}
      </div>
    </section>
  );
}
