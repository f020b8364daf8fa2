import { type AnchorHTMLAttributes, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openExternal } from "@/lib/desktop";
import { hasAllowedScheme } from "@/lib/update";
import { cn } from "./cn";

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
