import { Folder } from "lucide-react";
import { useTranslation } from "react-i18next";
import { projectColor } from "@/lib/projects";
import { Badge } from "./ui/badge";
import { cn } from "./ui/cn";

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
    <Badge title={t("projects.badgeTitle", { name })}>
      <Folder aria-hidden="true" className="size-3" />
      <ProjectDot name={name} />
      <span className="sr-only">{t("projects.badgeSr")} </span>
      <span className="truncate">{name}</span>
    </Badge>
  );
}
