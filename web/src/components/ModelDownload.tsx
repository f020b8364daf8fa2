// The download button of one Ollama model, with its progress, status text
// and error.
import { useTranslation } from "react-i18next";
import type { PullState } from "@/lib/models";
import { Button } from "./ui/button";
import { ProgressBar } from "./ui/progress-bar";
import { StatusText } from "./ui/status-text";

export function ModelDownload({
  state,
  onStart,
  onCancel,
  disabled,
  progressLabel,
}: {
  state: PullState | undefined;
  onStart: () => void;
  onCancel: () => void;
  disabled?: boolean;
  progressLabel: string;
}) {
  const { t } = useTranslation();
  const running = state?.running === true;
  return (
    <div className="w-full min-w-0 space-y-1 sm:w-72">
      <Button
        size="sm"
        variant={running ? "outline" : "default"}
        disabled={disabled && !running}
        onClick={running ? onCancel : onStart}
      >
        {running ? t("updateBanner.cancelDownload") : t("settings.translation.downloadModel")}
      </Button>
      {state?.percent !== undefined && state.error === undefined ? (
        <ProgressBar value={state.percent} label={progressLabel} />
      ) : null}
      <StatusText>{state?.statusKey ? t(state.statusKey, { percent: state.percent ?? 0 }) : ""}</StatusText>
      {state?.error !== undefined ? (
        <p role="alert" className="text-sm text-destructive">
          {t("settings.translation.pullErrorHint", { error: state.error })}
        </p>
      ) : null}
    </div>
  );
}
