import { useTranslation } from "react-i18next";

export function ActionItems(_props: { onOpenMeeting: (id: string) => void }) {
  const { t } = useTranslation();
  return (
    <div className="mx-auto max-w-3xl p-6">
      <h1 className="text-2xl font-semibold">{t("sidebar.actionItems")}</h1>
    </div>
  );
}
