import { ChevronRight, Folder, Loader2 } from "lucide-react";
import { AlertDialog, ToggleGroup, Progress } from "radix-ui";
import { useId, useState, type AnchorHTMLAttributes, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openExternal } from "@/lib/desktop";
import { projectColor } from "@/lib/projects";
import { hasAllowedScheme } from "@/lib/update";
import { Button, buttonClass } from "./button";
import { cn } from "./cn";
import { StatusText } from "./status-text";

// Attributes every free-text input carries.
export const plainInputProps = {
  autoComplete: "off",
  spellCheck: false,
  autoCapitalize: "off",
  autoCorrect: "off",
  "data-1p-ignore": "",
  "data-lpignore": "true",
  "data-bwignore": "",
} as const;

export function Spinner({ className }: { className?: string }) {
  return <Loader2 aria-hidden="true" className={cn("animate-spin", className)} />;
}

export function Skeleton({ className }: { className?: string }) {
  return <div aria-hidden="true" className={cn("animate-pulse rounded-md bg-muted", className)} />;
}

export function ProgressBar({ value, label }: { value: number; label?: string }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <Progress.Root value={v} aria-label={label} className="relative h-1.5 w-full overflow-hidden rounded-full bg-muted">
      <Progress.Indicator className="h-full bg-primary transition-[width]" style={{ width: `${v}%` }} />
    </Progress.Root>
  );
}

// An outside link. Only absolute http(s) addresses become links; anything
// else is shown as plain text. Inside the desktop window it opens in the
// default browser.
export function ExternalLink({
  href,
  children,
  className,
  ...rest
}: { href: string; children: ReactNode } & Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href">) {
  const { t } = useTranslation();
  if (!hasAllowedScheme(href, ["https", "http"])) return <span className={className}>{children}</span>;
  return (
    <a
      {...rest}
      href={href.trim()}
      target="_blank"
      rel="noreferrer"
      className={cn("underline underline-offset-4", className)}
      onClick={(e) => {
        if (openExternal(href.trim())) e.preventDefault();
      }}
    >
      {children}
      <span className="sr-only">{t("settings.pieces.opensInBrowser")}</span>
    </a>
  );
}

export function ProjectDot({ name, className }: { name: string; className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={cn("inline-block size-2 shrink-0 rounded-full bg-current", projectColor(name), className)}
    />
  );
}

export function ProjectBadge({ name }: { name: string }) {
  const { t } = useTranslation();
  return (
    <span
      title={t("projects.badgeTitle", { name })}
      className="inline-flex max-w-full items-center gap-1 rounded-full border px-2 py-0.5 text-xs"
    >
      <Folder aria-hidden="true" className="size-3" />
      <ProjectDot name={name} />
      <span className="sr-only">{t("projects.badgeSr")} </span>
      <span className="truncate">{name}</span>
    </span>
  );
}

export function ConfirmDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  destructive?: boolean;
  pending?: boolean;
  error?: string;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root
      open={props.open}
      onOpenChange={(o) => {
        if (props.pending && !o) return;
        props.onOpenChange(o);
      }}
    >
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg">
          <AlertDialog.Title className="text-base font-semibold">{props.title}</AlertDialog.Title>
          {props.description ? (
            <AlertDialog.Description className="text-sm text-muted-foreground">
              {props.description}
            </AlertDialog.Description>
          ) : (
            <AlertDialog.Description className="sr-only" />
          )}
          <StatusText tone="error">{props.error}</StatusText>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" disabled={props.pending}>
                {props.cancelLabel ?? t("common.cancel")}
              </Button>
            </AlertDialog.Cancel>
            <Button
              variant={props.destructive ? "destructive" : "default"}
              disabled={props.pending}
              onClick={(e) => {
                e.preventDefault();
                props.onConfirm();
              }}
            >
              {props.pending ? <Spinner /> : null}
              {props.confirmLabel}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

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

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  reason?: string;
}

export function ChoiceGroup<T extends string>({
  id,
  label,
  value,
  options,
  onChange,
  title,
}: {
  id: string;
  label: string;
  value: T;
  options: readonly Choice<T>[];
  onChange: (v: T) => void;
  title?: string;
}) {
  const reasons = [...new Set(options.filter((o) => o.disabled && o.reason).map((o) => o.reason as string))];
  const reasonId = (r: string) => `${id}-reason-${reasons.indexOf(r)}`;
  return (
    <div>
      <ToggleGroup.Root
        id={id}
        type="single"
        aria-label={label}
        title={title}
        value={value}
        onValueChange={(v) => {
          if (v) onChange(v as T);
        }}
        className="inline-flex flex-wrap gap-1 rounded-md border p-0.5"
      >
        {options.map((o) => (
          <ToggleGroup.Item
            key={o.value}
            value={o.value}
            disabled={o.disabled}
            title={o.disabled ? o.reason : undefined}
            aria-describedby={o.disabled && o.reason ? reasonId(o.reason) : undefined}
            className={buttonClass(
              "ghost",
              "sm",
              "data-[state=on]:bg-secondary data-[state=on]:text-secondary-foreground",
            )}
          >
            {o.label}
          </ToggleGroup.Item>
        ))}
      </ToggleGroup.Root>
      {reasons.map((r) => (
        <p key={r} id={reasonId(r)} className="mt-1 text-xs text-muted-foreground">
          {r}
        </p>
      ))}
    </div>
  );
}

export function Disclosure({
  label,
  defaultOpen = false,
  children,
}: {
  label: ReactNode;
  defaultOpen?: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultOpen);
  const id = useId();
  return (
    <div>
      <Button variant="ghost" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <ChevronRight className={cn("transition-transform", open && "rotate-90")} />
        {label}
      </Button>
      <div id={id} hidden={!open}>
        {open ? children : null}
      </div>
    </div>
  );
}
