// The layout pieces every settings page shares: a titled section, a labelled
// row and the saving state of a control.
import { type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { StatusText } from "./ui/status-text";

export function SettingsSection({
  title,
  description,
  children,
}: {
  title: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="space-y-3">
      <div>
        <h2 className="text-base font-semibold">{title}</h2>
        {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
      </div>
      {children}
    </section>
  );
}

export function SettingsRow({
  id,
  label,
  description,
  children,
}: {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-3 py-2">
      <div className="min-w-0 flex-1">
        <label id={`${id}-label`} htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        {description ? (
          <p id={`${id}-desc`} className="text-sm text-muted-foreground">
            {description}
          </p>
        ) : null}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function SaveStatus({ state, error }: { state?: "saving" | "saved" | "error"; error?: string }) {
  const { t } = useTranslation();
  if (state === "error") return <StatusText tone="error">{error || t("settings.pieces.saveError")}</StatusText>;
  return (
    <StatusText>
      {state === "saving" ? t("settings.pieces.saving") : state === "saved" ? t("settings.pieces.saved") : ""}
    </StatusText>
  );
}
