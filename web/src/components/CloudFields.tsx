// Pieces the cloud account forms share: the error code of a refused call, a
// labelled field with its error, the one-time and recovery code fields, the
// breached-password warning, and a row of the security section.
import { type InputHTMLAttributes, type ReactNode, type Ref } from "react";
import { useTranslation } from "react-i18next";
import { ApiError } from "@/lib/api";
import { Button } from "./ui/button";
import { Input } from "./ui/input";
import { plainInputProps } from "./ui/plain-input-props";

// The service's code of a refused call, if it gave one.
export const codeOf = (e: unknown) => (e instanceof ApiError ? e.code : undefined);

// A recovery the service refused for its code (or its e-mail): status 401
// that asks for no second step.
export const recoveryRefused = (e: unknown) => e instanceof ApiError && e.status === 401 && e.code !== "challenge";

export function CloudField({
  id,
  label,
  description,
  error,
  inputRef,
  ...input
}: {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  error?: string;
  inputRef?: Ref<HTMLInputElement>;
} & InputHTMLAttributes<HTMLInputElement>) {
  const describedBy = [description ? `${id}-desc` : "", error ? `${id}-error` : ""].filter(Boolean).join(" ");
  return (
    <div className="grid gap-1">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      {description ? (
        <p id={`${id}-desc`} className="text-sm text-muted-foreground">
          {description}
        </p>
      ) : null}
      <Input
        id={id}
        ref={inputRef}
        aria-invalid={error ? true : undefined}
        aria-describedby={describedBy || undefined}
        className="max-w-sm"
        {...input}
      />
      {/* The error is an alert, as the form's own error is: said as it comes. */}
      <p id={`${id}-error`} className="min-h-5 text-sm break-words text-destructive">
        {error ? <span role="alert">{error}</span> : null}
      </p>
    </div>
  );
}

// The one-time code field of a code step and the two-factor forms.
export function codeInputProps(): InputHTMLAttributes<HTMLInputElement> {
  return {
    ...plainInputProps,
    type: "text",
    inputMode: "numeric",
    autoComplete: "one-time-code",
    pattern: "[0-9 ]*",
    maxLength: 8,
    placeholder: "123456",
    className: "h-9 w-40 rounded-md border bg-background px-2 font-mono text-sm",
  };
}

// The recovery code field of a recovery and a password reset.
export const recoveryCodeInputProps: InputHTMLAttributes<HTMLInputElement> = {
  ...plainInputProps,
  className: "h-9 w-full max-w-sm rounded-md border bg-background px-2 font-mono text-sm uppercase",
  placeholder: "XXXXX-XXXXX-XXXXX-…",
};

export function BreachWarning({
  count,
  busy,
  onChooseAnother,
  onUseAnyway,
}: {
  count: number;
  busy: boolean;
  onChooseAnother: () => void;
  onUseAnyway: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="grid gap-2 rounded-md border border-warning/50 p-3">
      <p className="text-sm break-words">{t("settings.cloudSync.breachedWarning", { count })}</p>
      <div className="flex flex-wrap gap-2">
        <Button type="button" size="sm" variant="outline" disabled={busy} onClick={onChooseAnother}>
          {t("settings.cloudSync.breachedChooseAnother")}
        </Button>
        <Button type="button" size="sm" variant="destructive" busy={busy} onClick={onUseAnyway}>
          {t("settings.cloudSync.breachedUseAnyway")}
        </Button>
      </div>
    </div>
  );
}

// The breach count of a refused password (1 when the service gives no number).
export function breachCount(e: unknown): number | undefined {
  if (codeOf(e) !== "password_breached") return undefined;
  const n = (e as ApiError).body?.count;
  return typeof n === "number" && n > 0 ? n : 1;
}

// One row of the security section: its title and description, then its controls.
export function SecurityRow({
  title,
  description,
  children,
}: {
  title: ReactNode;
  description: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="grid gap-2 border-t py-4 first:border-t-0">
      <div>
        <h4 className="text-sm font-medium">{title}</h4>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {children}
    </div>
  );
}
