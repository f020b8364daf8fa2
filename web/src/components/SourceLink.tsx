import { Quote } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";

// A small link to the transcript lines where an item is said.
export function SourceLink({ onClick }: { onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <Button
      variant="link"
      size="xs"
      className="h-auto px-1 align-baseline text-muted-foreground"
      aria-label={t("insights.sourceAria")}
      onClick={onClick}
    >
      <Quote aria-hidden="true" />
      {t("insights.sourceLink")}
    </Button>
  );
}
