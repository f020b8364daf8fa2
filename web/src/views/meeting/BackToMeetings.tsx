import { ArrowLeft } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";

export function BackToMeetings({ onBack }: { onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <Button
      variant="ghost"
      size="sm"
      className="h-auto min-h-7 max-w-full py-1 text-left whitespace-normal"
      onClick={onBack}
    >
      <ArrowLeft />
      {t("meetingDetail.backToMeetings")}
    </Button>
  );
}
