// The palette's commands: the fixed ones (tools, system, connect apps, rules,
// view) and one per connect-app entry, each with its texts, words to be found
// by and the action it runs with the palette's input. No React here.
import { offeredOptions } from "../../connect/connectApps/options";
import type { ConnectAppId, ConnectAppOption } from "../../connect/connectApps/options";
import type { ToolId } from "../../platform/windows";
import { formatJsonText } from "../../tools/jsonFormat";
import type { CommandIntent, PaletteInput, RequestInitialData } from "./detect";

export type PaletteCategory = "tools" | "connectApps" | "rules" | "view" | "system";
export type PaletteFilter = "all" | "recommended" | PaletteCategory;
export const PALETTE_FILTERS: readonly PaletteFilter[] = [
  "all",
  "recommended",
  "tools",
  "connectApps",
  "rules",
  "view",
  "system",
];

export type SemanticTag =
  "url" | "curl" | "json" | "text" | "browser" | "terminal" | "mobile" | "proxy" | "certificate";

export type PaletteIcon =
  | "send"
  | "import"
  | "qr"
  | "code"
  | "diff"
  | "json"
  | "typescript"
  | "settings"
  | "theme"
  | "certificate"
  | "connect"
  | "rules"
  | "sidebar"
  | "layout"
  | ConnectAppId;

export interface PaletteAliases {
  zh: readonly string[];
  en: readonly string[];
  [language: string]: readonly string[] | undefined;
}

export interface PaletteCommand {
  id: string;
  icon: PaletteIcon;
  titleKey: string;
  descriptionKey: string;
  category: PaletteCategory;
  semanticTags: readonly SemanticTag[];
  aliases: PaletteAliases;
  keywords: readonly string[];
  intentKinds: readonly CommandIntent[];
  order: number;
  run: (input: PaletteInput) => void;
}

export type RulesSectionId = "rules" | "bypass-rules" | "dns" | "downstream-proxy";

// What the commands' texts and actions depend on and reach.
export interface RegistryContext {
  // False in a browser tab, which does not offer the program window's own entries.
  nativeFront?: boolean;
  sidebarVisible: boolean;
  detailPlacement: "bottom" | "right";
  resolvedTheme: "light" | "dark";
  openSendRequest: (draft: RequestInitialData | null) => void;
  openImportRequest: (text: string | undefined) => void;
  openTool: (toolId: ToolId, payload: Record<string, unknown>) => void;
  openSettings: () => void;
  setTheme: (theme: "system" | "light" | "dark") => void;
  openRootCaDownload: () => void;
  openConnectApps: () => void;
  openRules: (section: RulesSectionId) => void;
  toggleSidebar: () => void;
  toggleDetailPlacement: () => void;
  runConnectApp: (id: ConnectAppId) => void;
}

// ---- Payloads ---------------------------------------------------------------------

const CURL_METHODS = new Set(["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"]);
const CURL_LEFT_OUT = new Set(["host", "content-length", "connection", "proxy-connection", "proxy-authorization"]);

function singleQuoted(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

// A cURL command for a detected request, one line.
export function curlFromDetectedRequest(request: RequestInitialData): string {
  const method = (request.method || "GET").toUpperCase();
  const url = request.url ?? "";
  try {
    let out = `curl ${singleQuoted(url)}`;
    if (CURL_METHODS.has(method)) out += ` -X ${method}`;
    let compressed = false;
    for (const [name, raw] of Object.entries(request.headers ?? {})) {
      const lower = name.toLowerCase();
      if (lower === "accept-encoding") compressed = true;
      const value = Array.isArray(raw) ? raw.map(String).join(", ") : String(raw ?? "");
      if (CURL_LEFT_OUT.has(lower) || value === "") continue;
      out += ` -H "${name}: ${value.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
    }
    if (typeof request.body === "string" && request.body !== "") out += ` --data-binary ${singleQuoted(request.body)}`;
    if (compressed) out += " --compressed";
    return out;
  } catch (error) {
    console.warn("The request could not be written as cURL:", error);
    return `curl -X ${method} ${singleQuoted(String(url))}`;
  }
}

function snippetCurl(input: PaletteInput): string {
  if (input.intent === "curl" && input.curl) return input.curl;
  if (input.requestInitialData?.url) return curlFromDetectedRequest(input.requestInitialData);
  return "";
}

function isJsonInput(input: PaletteInput): boolean {
  return input.intent === "json" || input.intent === "openapi-json";
}

// Only pasted JSON goes into a JSON tool; opened by its name, a tool starts
// with its own input rather than the words that found it. The text is the
// one pasted, indented, so that its numbers keep their digits.
function jsonPayload<K extends string>(input: PaletteInput, key: K): Partial<Record<K, string>> {
  if (!isJsonInput(input)) return {};
  const formatted = formatJsonText(input.rawInput.trim());
  return { [key]: formatted.ok ? formatted.formatted : input.rawInput.trim() } as Partial<Record<K, string>>;
}

// ---- The registry ----------------------------------------------------------------

type CommandSpec = Omit<PaletteCommand, "order" | "titleKey" | "descriptionKey"> & { texts: string };

const CONNECT_TEXT_NAMES: Record<ConnectAppId, string> = {
  chrome: "chromeNew",
  "chrome-global": "chromeDefault",
  electron: "electron",
  docker: "docker",
  "terminal-fresh": "terminalFresh",
  "terminal-existing": "terminalExisting",
  android: "android",
  ios: "ios",
  anything: "anything",
};

function connectTags(id: ConnectAppId): SemanticTag[] {
  if (id === "chrome" || id === "chrome-global" || id === "electron" || id === "docker") return ["browser", "proxy"];
  if (id === "terminal-fresh" || id === "terminal-existing") return ["terminal", "proxy"];
  if (id === "android" || id === "ios") return ["mobile", "certificate"];
  return ["proxy", "certificate"];
}

function connectCommand(option: ConnectAppOption, context: RegistryContext): CommandSpec {
  return {
    id: `connect-app-${option.id}`,
    icon: option.id,
    texts: `connect.${CONNECT_TEXT_NAMES[option.id]}`,
    category: "connectApps",
    semanticTags: connectTags(option.id),
    aliases: { zh: [option.title, option.tag, option.description], en: [option.id.replace(/-/g, " "), option.title] },
    keywords: [option.id, option.category, option.tag],
    intentKinds: [],
    run: () => context.runConnectApp(option.id),
  };
}

export function createCommandRegistry(context: RegistryContext): PaletteCommand[] {
  const specs: CommandSpec[] = [
    {
      id: "send-request",
      icon: "send",
      texts: "sendRequest",
      category: "tools",
      semanticTags: ["curl", "proxy"],
      aliases: { zh: ["发送请求", "请求工具", "请求面板"], en: ["send request", "request tool", "http request"] },
      keywords: ["request", "curl", "http", "api"],
      intentKinds: ["curl", "http-raw", "url"],
      run: (input) => context.openSendRequest(input.requestInitialData ?? null),
    },
    {
      id: "import-request",
      icon: "import",
      texts: "importRequest",
      category: "tools",
      semanticTags: ["json", "text"],
      aliases: {
        zh: ["导入请求", "导入 openapi", "导入 curl"],
        en: ["import request", "import openapi", "import curl"],
      },
      keywords: ["openapi", "swagger", "import", "raw"],
      intentKinds: ["openapi-json"],
      run: (input) => context.openImportRequest(input.rawInput.trim() === "" ? undefined : input.rawInput.trim()),
    },
    {
      id: "tool-qr-code",
      icon: "qr",
      texts: "qrCode",
      category: "tools",
      semanticTags: ["url", "mobile"],
      aliases: { zh: ["二维码", "二维码工具", "链接二维码"], en: ["qr code", "qr tool", "url qr"] },
      keywords: ["url", "scan", "share"],
      intentKinds: ["url"],
      run: (input) => context.openTool("qr-code", input.url ? { url: input.url } : {}),
    },
    {
      id: "tool-code-snippet",
      icon: "code",
      texts: "codeSnippet",
      category: "tools",
      semanticTags: ["curl", "text"],
      aliases: { zh: ["代码片段", "代码生成", "curl 转代码"], en: ["code snippet", "code generator", "curl to code"] },
      keywords: ["curlconverter", "fetch", "axios", "snippet"],
      intentKinds: ["curl"],
      run: (input) => context.openTool("code-snippet", { curl: snippetCurl(input) }),
    },
    {
      id: "tool-diff-text",
      icon: "diff",
      texts: "diffText",
      category: "tools",
      semanticTags: ["json", "text"],
      aliases: { zh: ["diff", "文本对比", "文本比较"], en: ["diff", "text compare", "compare text"] },
      keywords: ["compare", "diff editor", "json diff"],
      intentKinds: ["json"],
      run: (input) =>
        context.openTool(
          "diff-text",
          isJsonInput(input) ? { ...jsonPayload(input, "original"), modified: "", language: "json" } : {},
        ),
    },
    {
      id: "tool-json-preview",
      icon: "json",
      texts: "jsonPreview",
      category: "tools",
      semanticTags: ["json", "text"],
      aliases: { zh: ["json 预览", "json 查看器", "格式化 json"], en: ["json preview", "json viewer", "format json"] },
      keywords: ["json", "format", "preview"],
      intentKinds: ["json", "openapi-json"],
      run: (input) => context.openTool("json-preview", jsonPayload(input, "json")),
    },
    {
      id: "tool-json-to-ts",
      icon: "typescript",
      texts: "jsonToTs",
      category: "tools",
      semanticTags: ["json", "text"],
      aliases: {
        zh: ["json 转 ts", "json to typescript", "接口生成"],
        en: ["json to ts", "json to typescript", "typescript interface"],
      },
      keywords: ["typescript", "interface", "schema"],
      intentKinds: ["json"],
      run: (input) => context.openTool("json-to-ts", jsonPayload(input, "json")),
    },
    {
      id: "settings",
      icon: "settings",
      texts: "settings",
      category: "system",
      semanticTags: ["proxy", "text"],
      aliases: {
        zh: ["设置", "偏好设置", "首选项"],
        en: ["settings", "preferences", "config"],
        es: ["configuración", "preferencias"],
        fr: ["paramètres", "préférences"],
      },
      keywords: ["settings", "preferences"],
      intentKinds: [],
      run: () => context.openSettings(),
    },
    {
      id: "theme-system",
      icon: "theme",
      texts: "themeSystem",
      category: "system",
      semanticTags: ["text"],
      aliases: {
        zh: ["跟随系统主题", "系统主题", "自动主题"],
        en: ["follow system theme", "system theme", "auto theme"],
      },
      keywords: ["theme", "system", "appearance"],
      intentKinds: [],
      run: () => context.setTheme("system"),
    },
    {
      id: "theme-toggle-explicit",
      icon: "theme",
      texts: context.resolvedTheme === "dark" ? "themeToggleToLight" : "themeToggleToDark",
      category: "system",
      semanticTags: ["text"],
      aliases: { zh: ["切换主题", "深色主题", "浅色主题"], en: ["toggle theme", "dark theme", "light theme"] },
      keywords: ["theme", "dark", "light"],
      intentKinds: [],
      run: () => context.setTheme(context.resolvedTheme === "dark" ? "light" : "dark"),
    },
    {
      id: "root-cert-download",
      icon: "certificate",
      texts: "rootCertDownload",
      category: "system",
      semanticTags: ["certificate", "proxy"],
      aliases: {
        zh: ["根证书下载", "下载根证书", "root cert"],
        en: ["root cert download", "download root certificate", "root cert"],
      },
      keywords: ["certificate", "cert", "ssl"],
      intentKinds: [],
      run: () => context.openRootCaDownload(),
    },
    {
      id: "connect-apps",
      icon: "connect",
      texts: "connectCenter",
      category: "connectApps",
      semanticTags: ["proxy", "browser"],
      aliases: {
        zh: ["连接应用", "connect apps", "接入应用"],
        en: ["connect apps", "connect center", "connect application"],
      },
      keywords: ["proxy", "setup", "connect"],
      intentKinds: [],
      run: () => context.openConnectApps(),
    },
    {
      id: "forward-rules",
      icon: "rules",
      texts: "forwardRules",
      category: "rules",
      semanticTags: ["proxy", "text"],
      aliases: { zh: ["转发规则", "规则", "forward"], en: ["forward rules", "rules"] },
      keywords: ["rules", "forward"],
      intentKinds: [],
      run: () => context.openRules("rules"),
    },
    {
      id: "bypass-rules",
      icon: "rules",
      texts: "bypassRules",
      category: "rules",
      semanticTags: ["proxy", "text"],
      aliases: { zh: ["bypass 规则", "绕过规则"], en: ["bypass rules", "bypass"] },
      keywords: ["rules", "bypass"],
      intentKinds: [],
      run: () => context.openRules("bypass-rules"),
    },
    {
      id: "dns-rules",
      icon: "rules",
      texts: "dnsRules",
      category: "rules",
      semanticTags: ["proxy", "text"],
      aliases: { zh: ["dns 配置", "dns"], en: ["dns config", "dns"] },
      keywords: ["dns", "rules"],
      intentKinds: [],
      run: () => context.openRules("dns"),
    },
    {
      id: "downstream-rules",
      icon: "rules",
      texts: "downstreamRules",
      category: "rules",
      semanticTags: ["proxy", "text"],
      aliases: { zh: ["外部代理", "下游代理", "downstream"], en: ["downstream proxy", "external proxy"] },
      keywords: ["downstream", "proxy"],
      intentKinds: [],
      run: () => context.openRules("downstream-proxy"),
    },
    {
      id: "toggle-sidebar",
      icon: "sidebar",
      texts: context.sidebarVisible ? "hideSidebar" : "showSidebar",
      category: "view",
      semanticTags: ["text", "proxy"],
      aliases: { zh: ["侧边栏", "显示侧边栏", "隐藏侧边栏"], en: ["sidebar", "show sidebar", "hide sidebar"] },
      keywords: ["sidebar", "layout"],
      intentKinds: [],
      run: () => context.toggleSidebar(),
    },
    {
      id: "toggle-detail-placement",
      icon: "layout",
      texts: context.detailPlacement === "right" ? "detailBottom" : "detailRight",
      category: "view",
      semanticTags: ["text", "proxy"],
      aliases: { zh: ["详情布局", "详情在底部", "详情在侧边"], en: ["detail layout", "bottom detail", "side detail"] },
      keywords: ["detail", "layout"],
      intentKinds: [],
      run: () => context.toggleDetailPlacement(),
    },
  ];
  for (const option of offeredOptions(context.nativeFront !== false)) {
    if (option.disabled) continue;
    specs.push(connectCommand(option, context));
  }
  return specs.map(({ texts, ...spec }, index) => ({
    ...spec,
    titleKey: `commandPalette.commands.${texts}.title`,
    descriptionKey: `commandPalette.commands.${texts}.description`,
    order: index + 1,
  }));
}
