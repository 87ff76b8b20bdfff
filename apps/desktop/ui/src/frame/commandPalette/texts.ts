// The command palette's texts in the languages of the settings; a text a
// language lacks falls back to English.
import type { TranslationTree } from "../preferences/translations";

type Entry = [title: string, description: string];

const commandsEn: Record<string, Entry> = {
  sendRequest: ["Send Request", "Compose and send an HTTP request through the proxy."],
  importRequest: ["Import Request", "Import a cURL command, a raw HTTP request or an OpenAPI document."],
  qrCode: ["QR Code Tool", "Turn a URL into a QR code for a phone."],
  codeSnippet: ["Code Snippet Tool", "Convert a cURL command into code for many languages."],
  diffText: ["Diff Text Tool", "Compare two texts or JSON documents side by side."],
  jsonPreview: ["JSON Preview Tool", "Format and browse a JSON document."],
  jsonToTs: ["JSON to TypeScript", "Generate TypeScript interfaces from JSON."],
  settings: ["Open Settings", "Appearance, language, shortcuts and advanced options."],
  themeSystem: ["Follow System Theme", "Use the operating system's light or dark appearance."],
  themeToggleToLight: ["Switch to Light Theme", "Use the light appearance."],
  themeToggleToDark: ["Switch to Dark Theme", "Use the dark appearance."],
  rootCertDownload: ["Root Cert Download", "Download address and QR code of the root certificate."],
  connectCenter: ["Connect Apps Center", "Set up browsers, terminals, containers and phones to use the proxy."],
  forwardRules: ["Forward Rules", "Open the forward rules."],
  bypassRules: ["Bypass Rules", "Open the hosts that skip the proxy."],
  dnsRules: ["DNS Config", "Open the DNS environments and hosts."],
  downstreamRules: ["Downstream Proxy", "Open the external proxy settings."],
  hideSidebar: ["Hide Sidebar", "Hide the filters sidebar."],
  showSidebar: ["Show Sidebar", "Show the filters sidebar."],
  detailBottom: ["Detail Panel at Bottom", "Show the session detail below the table."],
  detailRight: ["Detail Panel at Right", "Show the session detail beside the table."],
  "connect.chromeNew": ["Connect: Google Chrome (New Profile)", "Start Chrome with a profile of its own through the proxy."],
  "connect.chromeDefault": ["Connect: Google Chrome (Default Profile)", "Restart Chrome on your default profile through the proxy."],
  "connect.electron": ["Connect: Electron", "Start a local Electron application with the proxy."],
  "connect.docker": ["Connect: Docker", "Proxy settings for containers, Dockerfiles and Compose."],
  "connect.terminalFresh": ["Connect: Fresh Terminal", "Open a new terminal with the proxy variables set."],
  "connect.terminalExisting": ["Connect: Existing Terminal", "A script that sets the proxy in your current terminal."],
  "connect.android": ["Connect: Android", "Wi-Fi proxy and certificate steps for Android."],
  "connect.ios": ["Connect: iOS Manual Setup", "Wi-Fi proxy and certificate trust steps for iPhone and iPad."],
  "connect.anything": ["Connect: Anything", "Proxy addresses, environment variables and the certificate."],
};

const commandsZh: Record<string, Entry> = {
  sendRequest: ["发送请求", "编写并通过代理发送 HTTP 请求。"],
  importRequest: ["导入请求", "导入 cURL 命令、HTTP Raw 请求或 OpenAPI 文档。"],
  qrCode: ["二维码工具", "把链接生成二维码，便于手机扫码访问。"],
  codeSnippet: ["代码片段工具", "把 cURL 命令转换为多种语言的代码。"],
  diffText: ["文本对比工具", "并排比较两段文本或 JSON。"],
  jsonPreview: ["JSON 预览工具", "格式化并浏览 JSON 文档。"],
  jsonToTs: ["JSON 转 TypeScript", "根据 JSON 生成 TypeScript 接口。"],
  settings: ["打开设置", "外观、语言、快捷键与高级选项。"],
  themeSystem: ["跟随系统主题", "使用操作系统的浅色或深色外观。"],
  themeToggleToLight: ["切换到浅色主题", "使用浅色外观。"],
  themeToggleToDark: ["切换到深色主题", "使用深色外观。"],
  rootCertDownload: ["根证书下载", "根证书的下载地址与二维码。"],
  connectCenter: ["连接应用中心", "让浏览器、终端、容器和手机接入代理。"],
  forwardRules: ["转发规则", "打开转发规则。"],
  bypassRules: ["Bypass 规则", "打开不经过代理的主机列表。"],
  dnsRules: ["DNS 配置", "打开 DNS 环境与 hosts。"],
  downstreamRules: ["外部代理", "打开外部代理设置。"],
  hideSidebar: ["隐藏侧边栏", "隐藏左侧筛选栏。"],
  showSidebar: ["显示侧边栏", "显示左侧筛选栏。"],
  detailBottom: ["详情在底部", "在表格下方显示会话详情。"],
  detailRight: ["详情在侧边", "在表格右侧显示会话详情。"],
  "connect.chromeNew": ["连接：Google Chrome（新 Profile）", "以独立 Profile 通过代理启动 Chrome。"],
  "connect.chromeDefault": ["连接：Google Chrome（默认 Profile）", "接管默认 Profile，通过代理重新启动 Chrome。"],
  "connect.electron": ["连接：Electron", "通过代理启动本地 Electron 应用。"],
  "connect.docker": ["连接：Docker", "容器、Dockerfile 与 Compose 的代理配置。"],
  "connect.terminalFresh": ["连接：Fresh Terminal", "打开一个已注入代理环境变量的新终端。"],
  "connect.terminalExisting": ["连接：Existing Terminal", "为当前终端生成代理脚本。"],
  "connect.android": ["连接：Android", "Android 的 Wi-Fi 代理与证书步骤。"],
  "connect.ios": ["连接：iOS 手动设置", "iPhone / iPad 的 Wi-Fi 代理与证书信任步骤。"],
  "connect.anything": ["连接：Anything", "通用代理地址、环境变量与证书入口。"],
};

function commandTree(entries: Record<string, Entry>): TranslationTree {
  const out: TranslationTree = {};
  for (const [name, [title, description]] of Object.entries(entries)) {
    const parts = name.split(".");
    let node = out;
    for (const part of parts.slice(0, -1)) node = (node[part] ??= {}) as TranslationTree;
    node[parts[parts.length - 1]] = { title, description };
  }
  return out;
}

export const paletteTexts: Record<"en" | "zh" | "es" | "fr", TranslationTree> = {
  en: {
    label: "Command Palette",
    placeholder: "Search commands, paste URL, cURL or JSON...",
    empty: "No matching commands",
    filters: { all: "All", recommended: "Recommended", tools: "Tools", connectApps: "Connect Apps", rules: "Rules", view: "View", system: "System" },
    tags: { url: "URL", curl: "cURL", json: "JSON", text: "Text", browser: "Browser", terminal: "Terminal", mobile: "Mobile", proxy: "Proxy", certificate: "Certificate" },
    commands: commandTree(commandsEn),
  },
  zh: {
    label: "命令面板",
    placeholder: "搜索命令，或粘贴 URL、cURL、JSON...",
    empty: "没有匹配的命令",
    filters: { all: "全部", recommended: "推荐", tools: "工具", connectApps: "连接应用", rules: "规则", view: "视图", system: "系统" },
    tags: { url: "URL", curl: "cURL", json: "JSON", text: "文本", browser: "浏览器", terminal: "终端", mobile: "移动端", proxy: "代理", certificate: "证书" },
    commands: commandTree(commandsZh),
  },
  es: {
    label: "Paleta de comandos",
    placeholder: "Busca comandos o pega una URL, cURL o JSON...",
    empty: "No hay comandos coincidentes",
    filters: { all: "Todo", recommended: "Recomendado", tools: "Herramientas", connectApps: "Conectar apps", rules: "Reglas", view: "Vista", system: "Sistema" },
  },
  fr: {
    label: "Palette de commandes",
    placeholder: "Rechercher des commandes, coller une URL, cURL ou JSON...",
    empty: "Aucune commande correspondante",
    filters: { all: "Tout", recommended: "Recommandé", tools: "Outils", connectApps: "Connecter des apps", rules: "Règles", view: "Affichage", system: "Système" },
  },
};

// The palette's own shortcut text when no binding can be shown.
export function paletteShortcutText(mac: boolean): string {
  return `${mac ? "Cmd" : "Ctrl"}+K`;
}
