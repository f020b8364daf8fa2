import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { claudeCodeLine, launchJson, parsePort, quoteCommand } from "@/lib/mcp";
import type { McpSettings } from "@/lib/types";
import { McpPage } from "@/views/settings/McpPage";
import { FakeApi } from "./fake-api";
import { installFakeBridge, removeFakeBridge } from "./fake-bridge";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

const base: McpSettings = {
  enabled: true,
  allow_writes: false,
  http: { enabled: false, port: 4655, token: "", running: false, url: "", error: "" },
  stdio: { command: "", args: [] },
};

describe("launch settings", () => {
  it("fills in parlox and mcp when the service gives neither", () => {
    expect(launchJson(base)).toBe(
      [
        "{",
        '  "mcpServers": {',
        '    "parlox": {',
        '      "command": "parlox",',
        '      "args": ["mcp"]',
        "    }",
        "  }",
        "}",
      ].join("\n"),
    );
    expect(claudeCodeLine(base)).toBe('claude mcp add parlox -- "parlox" mcp');
  });

  it.each([
    ["C:\\Program Files\\Parlox\\parlox.exe", '"C:\\Program Files\\Parlox\\parlox.exe"'],
    ["\\\\server\\share\\parlox.exe", '"\\\\server\\share\\parlox.exe"'],
    ["/opt/par lox/bin/parlox", '"/opt/par lox/bin/parlox"'],
    ['/tmp/a"b$c`d\\e', '"/tmp/a\\"b\\$c\\`d\\\\e"'],
  ])("quotes %j", (command, quoted) => {
    expect(quoteCommand(command)).toBe(quoted);
  });

  it.each([
    ["4655", 4655],
    [" 1024 ", 1024],
    ["65535", 65535],
    ["80", undefined],
    ["70000", undefined],
    ["46a5", undefined],
    ["", undefined],
  ])("port %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  removeFakeBridge();
});

describe("MCP page", () => {
  it("turns MCP on, dims nothing then, and sends only a changed port in range", async () => {
    const user = userEvent.setup();
    const fake = new FakeApi();
    vi.stubGlobal("fetch", fake.fetch);
    render(<McpPage />);
    const enabled = await screen.findByRole("switch", { name: "Turn on MCP" });
    expect(screen.getByRole("switch", { name: "Allow changes" }).hasAttribute("disabled")).toBe(true);
    await user.click(enabled);
    await waitFor(() =>
      expect(screen.getByRole("switch", { name: "Allow changes" }).hasAttribute("disabled")).toBe(false),
    );
    await user.click(screen.getByRole("button", { name: "Connect over HTTP (advanced)" }));
    const port = screen.getByRole("textbox", { name: "Port" });
    for (const typed of ["80", "4655"]) {
      await user.clear(port);
      await user.type(port, `${typed}{Enter}`);
    }
    await user.clear(port);
    await user.type(port, "5000{Enter}");
    await waitFor(() => expect(fake.bodies("PUT", "/api/mcp")).toEqual([{ enabled: true }, { port: 5000 }]));
  });

  it("aborts its settings read when the page closes", async () => {
    const fake = new FakeApi();
    const release = fake.hold("GET", "/api/mcp");
    const signals: AbortSignal[] = [];
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) => {
      if (init?.signal) signals.push(init.signal);
      return fake.fetch(input, init);
    });
    const view = render(<McpPage />);
    await waitFor(() => expect(fake.requests("GET", "/api/mcp")).toHaveLength(1));
    expect(signals.map((s) => s.aborted)).toEqual([false]);
    view.unmount();
    expect(signals.map((s) => s.aborted)).toEqual([true]);
    release();
  });

  it("puts the settings back as read again when the latest update fails", async () => {
    const user = userEvent.setup();
    const fake = new FakeApi((s) => (s.mcp.enabled = true));
    vi.stubGlobal("fetch", fake.fetch);
    render(<McpPage />);
    const writes = await screen.findByRole("switch", { name: "Allow changes" });
    fake.failNext("PUT", "/api/mcp", 500);
    await user.click(writes);
    expect(await screen.findByText(/Couldn’t change this setting/)).toBeTruthy();
    await waitFor(() => expect(writes.getAttribute("aria-checked")).toBe("false"));
    expect(fake.requests("GET", "/api/mcp")).toHaveLength(2);
  });

  it("makes one new token for a double click, and keeps it masked until shown", async () => {
    const user = userEvent.setup();
    const fake = new FakeApi((s) => {
      s.mcp.enabled = true;
      s.mcp.http = {
        enabled: true,
        port: 4655,
        token: "old-token",
        running: true,
        url: "http://127.0.0.1:4655/mcp",
        error: "",
      };
    });
    vi.stubGlobal("fetch", fake.fetch);
    render(<McpPage />);
    await user.click(await screen.findByRole("button", { name: "New token" }));
    await user.dblClick(await screen.findByRole("button", { name: "Make new token" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(fake.requests("POST", "/api/mcp/token")).toHaveLength(1);
    expect(document.body.textContent).not.toContain("token-1");
    expect(screen.getByLabelText<HTMLInputElement>("Token").type).toBe("password");
    await user.click(screen.getByRole("button", { name: "Show token" }));
    expect(document.body.textContent).toContain("Bearer token-1");
  });

  const serving = (s: { mcp: McpSettings }) => {
    s.mcp.enabled = true;
    s.mcp.http = {
      enabled: true,
      port: 4655,
      token: "secret-token",
      running: true,
      url: "http://127.0.0.1:4655/mcp",
      error: "",
    };
  };

  it("copies the token while it is hidden", async () => {
    const user = userEvent.setup();
    const bridge = installFakeBridge();
    vi.stubGlobal("fetch", new FakeApi(serving).fetch);
    render(<McpPage />);
    await user.click(await screen.findByRole("button", { name: "Copy Token" }));
    await waitFor(() => expect(bridge.state.copied).toEqual(["secret-token"]));
    expect(screen.getByRole("button", { name: "Copy Token" }).textContent).toBe("Copied");
    // Said once on screen (the button) and announced once; not shown twice.
    expect(screen.getAllByText(/^Copied/).filter((el) => !el.closest(".sr-only"))).toHaveLength(1);
    expect(screen.getByLabelText<HTMLInputElement>("Token").type).toBe("password");
  });

  it("Escape in the port field puts the stored port back and clears the error", async () => {
    const user = userEvent.setup();
    const fake = new FakeApi(serving);
    vi.stubGlobal("fetch", fake.fetch);
    render(<McpPage />);
    const port = await screen.findByRole("textbox", { name: "Port" });
    await user.clear(port);
    await user.type(port, "80{Enter}");
    expect(screen.getByRole("alert").textContent).toMatch(/1024/);
    await user.keyboard("{Escape}");
    expect((port as HTMLInputElement).value).toBe("4655");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(port.getAttribute("aria-invalid")).toBeNull();
    await user.type(port, "1{Escape}");
    expect((port as HTMLInputElement).value).toBe("4655");
    expect(fake.bodies("PUT", "/api/mcp")).toEqual([]);
  });

  it("shows the inline code of the HTTP description as code", async () => {
    vi.stubGlobal("fetch", new FakeApi(serving).fetch);
    render(<McpPage />);
    await screen.findByRole("switch", { name: "Turn on MCP" });
    const desc = [...document.querySelectorAll("p")].find((p) =>
      p.textContent?.startsWith("For AI apps that connect to a web address"),
    );
    expect(desc?.querySelector("code")?.textContent).toBe("127.0.0.1");
    expect(desc?.textContent).toContain("Only apps on this computer can connect (127.0.0.1)");
    expect(document.body.textContent).not.toContain("<code>");
  });
});
