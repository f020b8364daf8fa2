// The get-started card at the top of the meeting list: what still has to be
// set up for transcription, summaries and translation, each with a way there.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "@/lib/api";
import {
  cardShown,
  getStartedItems,
  hiddenAfter,
  readHidden,
  type GetStartedItem,
  type HiddenState,
} from "@/lib/getStarted";
import { navigate } from "@/lib/router";
import { readPref, StorageKeys, writePref } from "@/lib/storage";
import { useChangeAnnouncement } from "@/hooks/useChangeAnnouncement";
import { usePolledResource } from "@/hooks/usePolledResource";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { cn } from "./ui/cn";

function StateBadge({ item }: { item: GetStartedItem }) {
  const { t } = useTranslation();
  return (
    <Badge
      tone={item.state === "ready" ? "ok" : item.state === "not-ready" && item.need === "required" ? "bad" : "muted"}
      className={cn("shrink-0", item.state === "checking" && "motion-safe:animate-pulse")}
    >
      {t(`getStarted.${item.state}`)}
    </Badge>
  );
}

export function GetStarted({ onHide }: { onHide: () => void }) {
  const { t } = useTranslation();
  const stt = usePolledResource(api.sttStatus);
  const summary = usePolledResource(api.summaryStatus);
  const settings = usePolledResource(api.settings);
  const provider = settings.data?.translate?.provider;
  const translation = usePolledResource(api.translationStatus, {
    enabled: settings.data !== undefined && provider !== "none",
  });
  const items = getStartedItems(stt, summary, settings.data, translation);
  const transcriptionReady = items[0].state === "ready";

  const [stored, setStored] = useState<HiddenState>(() => readHidden(readPref(StorageKeys.getStartedHidden)));
  const hidden = hiddenAfter(stored, transcriptionReady);
  if (hidden !== stored) {
    setStored(hidden);
    writePref(StorageKeys.getStartedHidden, hidden ?? "");
  }
  const shown = cardShown(items, hidden);
  const settled = items.every((i) => i.state !== "checking");
  const announcement = useChangeAnnouncement(
    shown && settled
      ? items.map((i) => t("getStarted.srItem", { title: t(i.titleKey), state: t(`getStarted.${i.state}`) })).join(" ")
      : "",
  );
  if (!shown) return null;

  const hide = () => {
    const next = transcriptionReady ? "ready" : "not-ready";
    writePref(StorageKeys.getStartedHidden, next);
    setStored(next);
    onHide();
  };

  return (
    <section
      aria-labelledby="get-started-title"
      className="space-y-3 rounded-lg border bg-card p-4"
      data-testid="get-started"
    >
      <div className="flex flex-wrap items-start justify-between gap-2">
        <div className="min-w-0 flex-1 space-y-1">
          <h2 id="get-started-title" className="font-semibold">
            {t("getStarted.title")}
          </h2>
          <p className="text-sm break-words text-muted-foreground">{t("getStarted.subtitle")}</p>
        </div>
        <Button variant="ghost" size="sm" aria-label={t("getStarted.hide") + t("getStarted.hideSr")} onClick={hide}>
          {t("getStarted.hide")}
        </Button>
      </div>
      <ul className="divide-y">
        {items.map((item) => {
          const title = t(item.titleKey);
          return (
            <li key={item.id} className="flex flex-wrap items-start gap-3 py-2">
              <div className="min-w-0 flex-1 basis-56 space-y-0.5">
                <h3 className="text-sm font-medium">{title}</h3>
                <p className="text-sm break-words text-muted-foreground">
                  {t(`getStarted.${item.need}`)}. {t(item.descKey)}
                </p>
                {item.reason && <p className="text-sm break-words">{item.reason}</p>}
              </div>
              <div className="flex flex-wrap items-center gap-2">
                <StateBadge item={item} />
                {(item.state === "not-ready" || item.state === "unknown") && (
                  <Button
                    size="sm"
                    variant={item.need === "optional" ? "outline" : "default"}
                    aria-label={t("getStarted.setUp") + t("getStarted.setUpSr", { title: title.toLocaleLowerCase() })}
                    onClick={() => navigate({ name: "settings", section: item.section })}
                  >
                    {t("getStarted.setUp")}
                  </Button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      <p role="status" className="sr-only">
        {announcement}
      </p>
    </section>
  );
}
