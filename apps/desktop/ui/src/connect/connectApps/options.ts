// The ways the connect-apps dialog brings a program or device to the proxy,
// grouped by category. The command palette offers the same entries.
import type { ProxyConfigParams } from "../../platform/bindings";

export type ConnectAppCategory = "desktop" | "terminal" | "mobile" | "other";

export type ConnectAppId =
  | "chrome"
  | "chrome-global"
  | "electron"
  | "docker"
  | "terminal-fresh"
  | "terminal-existing"
  | "android"
  | "ios"
  | "anything";

export interface ConnectAppOption {
  id: ConnectAppId;
  title: string;
  description: string;
  tag: string;
  actionLabel: string;
  category: ConnectAppCategory;
  // Whether a run ends on the instructions page.
  showsInstructions: boolean;
  hidden?: boolean;
  disabled?: boolean;
  // What differs when this computer runs Linux, shown on the card there.
  linuxNote?: string;
  // The Linux note while the root is not trusted, when it differs.
  linuxNoteUntrusted?: string;
  // Offered only in the program's own window: a browser tab cannot pick a local application.
  nativeOnly?: boolean;
}

export const CONNECT_APP_OPTIONS: readonly ConnectAppOption[] = [
  {
    id: "chrome",
    title: "Google Chrome（New Profile）",
    description: "启动独立 Profile，通过专用窗口抓包。",
    tag: "独立配置",
    actionLabel: "立即启动",
    category: "desktop",
    showsInstructions: false,
    linuxNote: "Linux：依次查找 google-chrome、chromium；独立 Profile 直接信任 Vantrel 根证书，无需安装。",
    linuxNoteUntrusted: "Linux：依次查找 google-chrome、chromium；根证书安装并信任之前，HTTPS 不会被解密。",
  },
  {
    id: "chrome-global",
    title: "Google Chrome",
    description: "接管默认 Profile，适合直接复用已有浏览器环境。",
    tag: "接管默认配置",
    actionLabel: "立即启动",
    category: "desktop",
    showsInstructions: true,
    linuxNote: "Linux：默认 Profile 使用用户 NSS 证书库中的根证书，需先安装并信任（certutil）。",
  },
  {
    id: "electron",
    title: "Electron",
    description: "选择一个本地 Electron 应用并注入代理参数。",
    tag: "选择应用",
    actionLabel: "选择路径",
    category: "desktop",
    showsInstructions: false,
    linuxNote: "Linux：选择应用的可执行文件本身（如 AppImage 或安装目录中的程序），不能选目录。",
    nativeOnly: true,
  },
  {
    id: "docker",
    title: "Docker 容器",
    description: "生成容器、Dockerfile 与 Compose 的结构化代理说明。",
    tag: "容器接入",
    actionLabel: "查看步骤",
    category: "desktop",
    showsInstructions: true,
    linuxNote: "Linux：容器需加 --add-host=host.docker.internal:host-gateway。",
  },
  {
    id: "terminal-fresh",
    title: "Fresh Terminal",
    description: "打开一个已注入代理环境变量的新终端会话。",
    tag: "新建会话",
    actionLabel: "查看步骤",
    category: "terminal",
    showsInstructions: true,
    linuxNote: "Linux：使用 x-terminal-emulator、gnome-terminal、konsole、xterm 等已安装的终端。",
  },
  {
    id: "terminal-existing",
    title: "Existing Terminal",
    description: "为当前终端生成可手动加载的代理脚本。",
    tag: "复用会话",
    actionLabel: "查看步骤",
    category: "terminal",
    showsInstructions: true,
  },
  {
    id: "android",
    title: "Android",
    description: "在同一局域网下配置 Android Wi-Fi 代理与证书。",
    tag: "移动接入",
    actionLabel: "查看步骤",
    category: "mobile",
    showsInstructions: true,
  },
  {
    id: "ios",
    title: "iOS 手动设置",
    description: "配置 iPhone / iPad 的 HTTP 代理并信任证书。",
    tag: "手动设置",
    actionLabel: "查看步骤",
    category: "mobile",
    showsInstructions: true,
  },
  {
    id: "anything",
    title: "Anything",
    description: "查看通用代理地址、环境变量与证书入口。",
    tag: "通用代理",
    actionLabel: "查看步骤",
    category: "other",
    showsInstructions: true,
  },
];

export interface ConnectAppCategoryInfo {
  id: ConnectAppCategory;
  label: string;
  hint: string;
}

export const CONNECT_APP_CATEGORIES: readonly ConnectAppCategoryInfo[] = [
  { id: "desktop", label: "桌面端", hint: "浏览器、本地应用与容器" },
  { id: "terminal", label: "终端", hint: "新终端或已有 shell 会话" },
  { id: "mobile", label: "移动端", hint: "手机、平板与同网设备" },
  { id: "other", label: "其他", hint: "CLI、IDE 与其它支持代理的客户端" },
];

export function connectAppOption(id: string): ConnectAppOption | undefined {
  return CONNECT_APP_OPTIONS.find((option) => option.id === id);
}

export function categoryLabel(category: ConnectAppCategory): string {
  return CONNECT_APP_CATEGORIES.find((info) => info.id === category)?.label ?? category;
}

// The entries this window offers: not hidden, and not the program window's own in a browser tab.
export function offeredOptions(native: boolean): ConnectAppOption[] {
  return CONNECT_APP_OPTIONS.filter((option) => !option.hidden && (native || !option.nativeOnly));
}

// The entries shown, grouped and ordered by category.
export function groupedOptions(
  options: readonly ConnectAppOption[] = CONNECT_APP_OPTIONS,
): Array<ConnectAppCategoryInfo & { options: ConnectAppOption[] }> {
  return CONNECT_APP_CATEGORIES.map((info) => ({
    ...info,
    options: options.filter((option) => option.category === info.id && !option.hidden),
  })).filter((group) => group.options.length > 0);
}

// What the launcher commands are given for a proxy on `port`.

export function proxyConfigParams(port: number): ProxyConfigParams {
  const url = `http://localhost:${port}`;
  return { host: "localhost", port, httpProxy: url, httpsProxy: url };
}

export function proxyServerText(port: number): string {
  return `localhost:${port}`;
}
