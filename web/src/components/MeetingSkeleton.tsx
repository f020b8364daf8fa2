// The stand-in shown while a meeting is being read.
import { useTranslation } from "react-i18next";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";

export function MeetingSkeleton() {
  const { t } = useTranslation();
  return (
    <div className="mx-auto max-w-3xl space-y-3 p-6">
      <StatusText>{t("viewSkeletons.loadingMeeting")}</StatusText>
      <Skeleton className="h-8 w-1/2" />
      <Skeleton className="h-40" />
    </div>
  );
}
