import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { StatusText } from "@/components/ui/status-text";
import type { ActionError } from "@/hooks/useMeetingSummary";
import { navigate } from "@/lib/router";

// The error of a failed action, with the way to the summaries settings when
// they can fix it.
export function ErrorLine({ error }: { error: ActionError | null }) {
  const { t } = useTranslation();
  if (!error) return null;
  return (
    <div className="flex flex-wrap items-center gap-3">
      <StatusText tone="error" className="min-w-0 break-words">
        {error.text}
      </StatusText>
      {error.settings && (
        <Button variant="outline" size="sm" onClick={() => navigate({ name: "settings", section: "summaries" })}>
          {t("statusRow.openSettings")}
        </Button>
      )}
    </div>
  );
}
