import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { SaveStatus, SettingsField, SettingsRow, SettingsSection } from "@/components/SettingsPieces";
import { Button } from "@/components/ui/button";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { CopyStatus } from "@/components/ui/copy-status";
import { Disclosure } from "@/components/ui/disclosure";
import { Input } from "@/components/ui/input";
import { RichText } from "@/components/ui/rich-text";
import { Switch } from "@/components/ui/switch";
import { useCopy } from "@/hooks/useCopy";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { useActionSaver } from "@/hooks/useSettingsDocument";
import { api, errorText } from "@/lib/api";
import { claudeCodeLine, httpJson, launchJson, parsePort, type McpApp } from "@/lib/mcp";
import type { McpSettings, McpSettingsUpdate } from "@/lib/types";
import { LoadState, PageFrame } from "./PageFrame";

function Toggle({
  id,
  label,
  description,
  checked,
  disabled,
  onChange,
}: {
  id: string;
  label: string;
  description: React.ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <SettingsRow id={id} label={label} description={description}>
      <Switch
        id={id}
        checked={checked}
        disabled={disabled}
        onCheckedChange={onChange}
        aria-describedby={`${id}-desc`}
      />
    </SettingsRow>
  );
}

// A copy says "Copied" for 2 s.
const copiedMs = 2000;

export function CodeBlock({ caption, code, copyValue }: { caption: string; code: string; copyValue?: string }) {
  const { t } = useTranslation();
  const { state, copy } = useCopy(copiedMs);
  return (
    <figure className="overflow-hidden rounded-md border">
      <figcaption className="flex flex-wrap items-center justify-between gap-2 border-b bg-muted px-3 py-1 text-xs">
        <span className="font-mono break-all">{caption}</span>
        <Button
          size="xs"
          variant="ghost"
          aria-label={t("settings.mcp.copyNamed", { name: caption })}
          onClick={() => copy(copyValue ?? code)}
        >
          {state === "copied" ? t("settings.mcp.copied") : t("settings.mcp.copy")}
        </Button>
      </figcaption>
      <pre className="overflow-x-auto p-3 text-xs">
        <code>{code}</code>
      </pre>
      <CopyStatus
        state={state}
        copied={t("settings.mcp.copied")}
        failed={t("settings.mcp.copyFailed")}
        announceOnly
        className="px-3 pb-2"
      />
    </figure>
  );
}

export function McpPage() {
  const { t } = useTranslation();
  const [mcp, setMcp] = useState<McpSettings>();
  const [loadError, setLoadError] = useState<string>();
  const [loading, setLoading] = useState(true);
  const [app, setApp] = useState<McpApp>("claude-desktop");
  const [showToken, setShowToken] = useState(false);
  const [tokenOpen, setTokenOpen] = useState(false);
  const tokenCopy = useCopy(copiedMs);
  const tokenRun = useGuardedAction<"token">();
  const tokenBusy = tokenRun.busy !== null;
  const [tokenError, setTokenError] = useState<string>();
  const saver = useActionSaver();
  const httpSaver = useActionSaver();
  // The settings read (page open, "Try again"), and the updates, of which
  // only the latest one's answer counts.
  const reads = useLatestRequest();
  const updates = useLatestRequest();

  const read = useCallback(() => {
    const signal = reads.next();
    api.mcpSettings(signal).then(
      (m) => {
        if (signal.aborted) return;
        setMcp(m);
        setLoading(false);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        setLoadError(errorText(e));
        setLoading(false);
      },
    );
  }, [reads]);
  useEffect(read, [read]);

  // Applied at once, sent, and only the latest update's answer applies; when
  // the latest fails, the settings are read again (or the old ones come back).
  const update = (patch: McpSettingsUpdate, optimistic: (m: McpSettings) => McpSettings, http = false) => {
    if (!mcp) return;
    const before = mcp;
    setMcp(optimistic(mcp));
    const signal = updates.next();
    let answer: McpSettings | undefined;
    void (http ? httpSaver : saver)
      .run(async () => {
        answer = await api.saveMcpSettings(patch);
      }, t("settings.mcp.saveError"))
      .then(async (ok) => {
        if (signal.aborted) return;
        if (ok && answer) {
          setMcp(answer);
          return;
        }
        reads.drop();
        try {
          const fresh = await api.mcpSettings(signal);
          if (!signal.aborted) setMcp(fresh);
        } catch {
          if (!signal.aborted) setMcp(before);
        }
      });
  };

  const newToken = () => {
    void tokenRun.run(
      "token",
      async () => {
        setTokenError(undefined);
        const m = await api.newMcpToken();
        updates.drop();
        setMcp(m);
        setTokenOpen(false);
      },
      () => setTokenError(t("settings.mcp.newTokenError")),
    );
  };

  const on = mcp?.enabled === true;
  const http = mcp?.http;
  const token = http?.token ?? "";
  const shownToken = showToken ? token : "•".repeat(24);
  return (
    <PageFrame title={t("settings.nav.mcp")} description={t("settings.mcp.desc")}>
      <LoadState
        loading={loading}
        error={loadError !== undefined && !mcp ? t("settings.mcp.loadError", { error: loadError }) : undefined}
        loadingText={t("settings.mcp.loading")}
        onRetry={() => {
          setLoading(true);
          setLoadError(undefined);
          read();
        }}
      />
      {mcp ? (
        <>
          <div>
            <Toggle
              id="mcp-enabled"
              label={t("settings.mcp.enabledLabel")}
              description={t("settings.mcp.enabledDesc")}
              checked={on}
              onChange={(v) => update({ enabled: v }, (m) => ({ ...m, enabled: v }))}
            />
            <Toggle
              id="mcp-writes"
              label={t("settings.mcp.writesLabel")}
              description={t("settings.mcp.writesDesc")}
              checked={mcp.allow_writes}
              disabled={!on}
              onChange={(v) => update({ allow_writes: v }, (m) => ({ ...m, allow_writes: v }))}
            />
            <SaveStatus state={saver.state} error={saver.error} />
          </div>
          <div className={on ? "space-y-6" : "pointer-events-none space-y-6 opacity-50"} inert={!on}>
            <SettingsSection title={t("settings.mcp.connectTitle")} description={t("settings.mcp.connectDesc")}>
              <ChoiceGroup<McpApp>
                id="mcp-app"
                label={t("settings.mcp.appLabel")}
                value={app}
                onChange={setApp}
                options={[
                  { value: "claude-desktop", label: "Claude Desktop" },
                  { value: "claude-code", label: "Claude Code" },
                  { value: "cursor", label: "Cursor" },
                ]}
              />
              {app === "claude-desktop" ? (
                <div className="space-y-2 text-sm">
                  <p>
                    <RichText k="settings.mcp.claudeDesktopSteps" />
                  </p>
                  <CodeBlock caption="claude_desktop_config.json" code={launchJson(mcp)} />
                  <p>
                    <RichText k="settings.mcp.claudeDesktopWhere" />
                  </p>
                </div>
              ) : app === "claude-code" ? (
                <div className="space-y-2 text-sm">
                  <p>
                    <RichText k="settings.mcp.claudeCodeSteps" />
                  </p>
                  <CodeBlock caption={t("settings.mcp.terminal")} code={claudeCodeLine(mcp)} />
                  <p>
                    <RichText k="settings.mcp.claudeCodeScope" />
                  </p>
                </div>
              ) : (
                <div className="space-y-2 text-sm">
                  <p>
                    <RichText k="settings.mcp.cursorSteps" />
                  </p>
                  <CodeBlock caption=".cursor/mcp.json" code={launchJson(mcp)} />
                </div>
              )}
            </SettingsSection>
            <Disclosure label={t("settings.mcp.httpDisclosure")} defaultOpen={http?.enabled === true}>
              <div className="space-y-2 px-3">
                <p className="text-sm text-muted-foreground">
                  <RichText k="settings.mcp.httpDesc" />
                </p>
                <Toggle
                  id="mcp-http"
                  label={t("settings.mcp.httpLabel")}
                  description={
                    http?.running && http.url ? (
                      <>
                        {t("settings.mcp.httpRunning")} <code className="font-mono break-all">{http.url}</code>
                      </>
                    ) : http?.error ? (
                      <span className="text-destructive">{t("settings.mcp.httpError", { error: http.error })}</span>
                    ) : http?.enabled ? null : (
                      t("settings.mcp.httpOff")
                    )
                  }
                  checked={http?.enabled === true}
                  onChange={(v) =>
                    update({ http_enabled: v }, (m) => ({ ...m, http: { ...m.http, enabled: v } }), true)
                  }
                />
                <SettingsRow
                  id="mcp-port"
                  label={t("settings.mcp.portLabel")}
                  description={<RichText k="settings.mcp.portDesc" />}
                >
                  <SettingsField
                    id="mcp-port"
                    inputMode="numeric"
                    className="sm:w-32"
                    stored={String(http?.port ?? 4655)}
                    describedBy="mcp-port-desc"
                    escapeRestores
                    commit={(text) => {
                      const port = parsePort(text);
                      if (port === undefined) return t("settings.mcp.portError");
                      if (port !== http?.port) update({ port }, (m) => ({ ...m, http: { ...m.http, port } }), true);
                      return undefined;
                    }}
                  />
                </SettingsRow>
                {http?.enabled && token ? (
                  <>
                    <SettingsRow
                      id="mcp-token"
                      label={t("settings.mcp.tokenLabel")}
                      description={<RichText k="settings.mcp.tokenDesc" />}
                    >
                      <div className="flex flex-wrap items-center gap-2">
                        <Input
                          id="mcp-token"
                          compact
                          readOnly
                          type={showToken ? "text" : "password"}
                          value={token}
                          autoComplete="off"
                          aria-describedby="mcp-token-desc"
                          className="font-mono text-xs sm:w-64"
                        />
                        <Button size="sm" variant="outline" onClick={() => setShowToken(!showToken)}>
                          {showToken ? t("settings.mcp.hideToken") : t("settings.mcp.showToken")}
                        </Button>
                        <Button
                          size="sm"
                          variant="outline"
                          aria-label={t("settings.mcp.copyNamed", { name: t("settings.mcp.tokenLabel") })}
                          onClick={() => tokenCopy.copy(token)}
                        >
                          {tokenCopy.state === "copied" ? t("settings.mcp.copied") : t("settings.mcp.copy")}
                        </Button>
                        <Button
                          size="sm"
                          variant="outline"
                          onClick={() => {
                            setTokenError(undefined);
                            setTokenOpen(true);
                          }}
                        >
                          {t("settings.mcp.newToken")}
                        </Button>
                      </div>
                      <CopyStatus
                        state={tokenCopy.state}
                        copied={t("settings.mcp.copied")}
                        failed={t("settings.mcp.copyFailed")}
                        announceOnly
                        className="mt-1"
                      />
                    </SettingsRow>
                    <div className="space-y-2 text-sm">
                      <p className="font-medium">{t("settings.mcp.urlSnippetLabel")}</p>
                      <p className="text-muted-foreground">
                        <RichText k="settings.mcp.urlSnippetDesc" />
                      </p>
                      <CodeBlock caption="mcp.json" code={httpJson(mcp, shownToken)} copyValue={httpJson(mcp, token)} />
                    </div>
                  </>
                ) : null}
                <SaveStatus state={httpSaver.state} error={httpSaver.error} />
              </div>
            </Disclosure>
          </div>
          <ConfirmDialog
            open={tokenOpen}
            onOpenChange={(o) => {
              setTokenOpen(o);
              if (!o) setTokenError(undefined);
            }}
            title={t("settings.mcp.newTokenTitle")}
            description={t("settings.mcp.newTokenDesc")}
            confirmLabel={t("settings.mcp.newTokenConfirm")}
            pending={tokenBusy}
            error={tokenError}
            onConfirm={newToken}
          />
        </>
      ) : null}
    </PageFrame>
  );
}
