// The frame of one settings page: its heading and description, and the
// loading and failed states of its settings document.
import { type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";

export function PageFrame({
  title,
  description,
  children,
}: {
  title: ReactNode;
  description?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="space-y-6">
      <header>
        <h2 className="text-2xl font-semibold">{title}</h2>
        {description ? <p className="mt-1 text-sm text-muted-foreground">{description}</p> : null}
      </header>
      {children}
    </div>
  );
}

// Placeholders while loading (with a hidden text), or the error with Try again.
export function LoadState({
  loading,
  error,
  loadingText,
  onRetry,
}: {
  loading: boolean;
  error?: string;
  loadingText: string;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  if (error !== undefined && !loading) {
    return (
      <div className="space-y-2 rounded-md border p-4" role="alert">
        <p className="text-sm text-destructive">{error}</p>
        <Button variant="outline" size="sm" onClick={onRetry}>
          {t("common.tryAgain")}
        </Button>
      </div>
    );
  }
  if (!loading) return null;
  return (
    <div className="space-y-3">
      <StatusText className="sr-only">{loadingText}</StatusText>
      <Skeleton className="h-8 w-1/3" />
      <Skeleton className="h-24" />
      <Skeleton className="h-24" />
    </div>
  );
}
