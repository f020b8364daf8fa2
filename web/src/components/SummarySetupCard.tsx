// The card of an ended meeting without a summary while summaries are not set
// up: the reason, and the ways to set them up that the set-up allows.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { asSentence } from "@/lib/api";
import { downloadSize, sizeText } from "@/lib/models";
import { isOffered } from "@/lib/options";
import type { SummaryStatus } from "@/lib/types";
import { Button } from "./ui/button";
import { Spinner } from "./ui/spinner";

// Action buttons wrap their label in a narrow column rather than overflow it.
const wrapping = "h-auto min-h-7 max-w-full py-1 text-left whitespace-normal";

function Option(props: { title: string; text: string; hint?: string; action: ReactNode }) {
  return (
    <li className="flex flex-wrap items-center justify-between gap-3 rounded-md border p-3">
      <div className="min-w-0 flex-1 basis-56 space-y-0.5">
        <p className="font-medium break-words">{props.title}</p>
        <p className="text-sm break-words text-muted-foreground">{props.text}</p>
        {props.hint && <p className="text-sm break-words text-warning">{props.hint}</p>}
      </div>
      {props.action}
    </li>
  );
}

export function SummarySetupCard({
  status,
  setup,
  switching,
  onCreate,
  onUseCloud,
  onOpenSettings,
}: {
  status: SummaryStatus;
  setup: string | undefined;
  switching: boolean;
  onCreate: () => void;
  onUseCloud: () => void;
  onOpenSettings: (section: string) => void;
}) {
  const { t } = useTranslation();
  const local = isOffered(setup, "summaries", "ollama");
  const ownServer = !local && isOffered(setup, "summaries", "openai");
  const onCloud = status.provider === "parlox-cloud";
  const signedOut = onCloud && !status.cloud.logged_in;
  const cloud =
    isOffered(setup, "summaries", "parlox-cloud") && (!onCloud || !status.cloud.logged_in || !status.cloud.consent);
  const size = downloadSize(status.ollama.model);
  const reason = status.reason ? asSentence(status.reason) : "";
  return (
    <section aria-labelledby="summary-setup-title" className="space-y-3 rounded-lg border bg-card p-4">
      <h2 id="summary-setup-title" className="font-semibold">
        {t("meetingDetail.setupTitle")}
      </h2>
      <p className="text-sm break-words text-muted-foreground">{(reason + t("meetingDetail.setupDesc")).trim()}</p>
      <ul className="space-y-2">
        {local && (
          <Option
            title={t("labels.engine.whisper")}
            text={
              size === undefined
                ? t("meetingDetail.localDescFewGb")
                : t("meetingDetail.localDescGb", { size: sizeText(size) })
            }
            action={
              <Button variant="outline" size="sm" className={wrapping} onClick={() => onOpenSettings("summaries")}>
                {t("meetingDetail.setupLocalButton")}
              </Button>
            }
          />
        )}
        {ownServer && (
          <Option
            title={t("setup.options.llm")}
            text={t("setup.options.llmSummaryDesc")}
            action={
              <Button variant="outline" size="sm" className={wrapping} onClick={() => onOpenSettings("summaries")}>
                {t("getStarted.setUp")}
              </Button>
            }
          />
        )}
        {cloud && (
          <Option
            title={t("meetingDetail.parloxCloud")}
            text={t("meetingDetail.cloudDesc", { count: status.cloud.limit ?? 5 })}
            hint={signedOut ? t("meetingDetail.cloudLoginHint") : undefined}
            action={
              signedOut ? (
                <Button variant="outline" size="sm" className={wrapping} onClick={() => onOpenSettings("cloud")}>
                  {t("settings.summaries.openCloudSync")}
                </Button>
              ) : (
                <Button size="sm" className={wrapping} busy={switching} onClick={onUseCloud}>
                  {switching && <Spinner />}
                  {switching ? t("meetingOrganize.saving") : t("meetingDetail.useCloud")}
                </Button>
              )
            }
          />
        )}
      </ul>
      <Button variant="link" className="px-0" onClick={onCreate}>
        {t("meetingDetail.tryAnyway")}
      </Button>
    </section>
  );
}
