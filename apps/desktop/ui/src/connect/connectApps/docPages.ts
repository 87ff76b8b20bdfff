// The instructions pages made from a launcher's metadata: terminal, Docker,
// phone and manual, each null when the metadata lacks a field it needs; and
// the fallback page for a result none of them could read.
import type { LaunchResult } from "../../platform/bindings";
import type { ConnectDoc, DocCopyItem, DocPlatform, DocSection, DocStep } from "./docTypes";
import { asRecord, number, text, texts } from "./docMeta";
import type { Meta } from "./docMeta";
import {
  amberNote,
  LAN_OFF_TEXT,
  LAN_OFF_TITLE,
  LINUX_DOCKER,
  LINUX_MANUAL,
  LINUX_MOBILE,
  LINUX_TERMINAL_EXISTING,
  LINUX_TERMINAL_FRESH,
  linuxNote,
} from "./docLinux";
import type { ConnectAppId } from "./options";

// What a page takes besides the metadata: the entry, its titles, the platform.
export interface PageContext {
  id: ConnectAppId;
  title: string;
  categoryLabel: string;
  platform: DocPlatform;
  // Whether the proxy listens on the LAN, where devices can reach it.
  lanListening: boolean;
}

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

// A proxy address for a tool on this machine: any other host becomes 127.0.0.1.
export function onThisMachine(value: string): string {
  return value.replace(/(https?:\/\/)([^/:\s]+|\[[^\]]*\])(?=[:/]|$)/g, (whole, scheme: string, host: string) =>
    LOOPBACK.has(host) ? whole : `${scheme}127.0.0.1`,
  );
}

export function terminalDoc(meta: Meta, ctx: PageContext): ConnectDoc | null {
  const fields = texts(meta, ["proxyHost", "proxyUrl", "runScriptPathUnix", "runScriptPathWindows", "certPath"]);
  const port = number(meta, "proxyPort");
  if (!fields || port === null) return null;
  const commands = asRecord(meta.commands);
  const runUnix = (commands && text(commands, "runUnix")) ?? fields.runScriptPathUnix;
  const runWindows = (commands && text(commands, "runWindows")) ?? fields.runScriptPathWindows;
  const windows = ctx.platform === "windows";
  const platformName = windows ? "Windows PowerShell" : "macOS / Linux";
  const fresh = ctx.id === "terminal-fresh";
  const steps: DocStep[] = fresh
    ? [
        { title: "等待 Vantrel 打开新终端", description: "如果系统没有自动弹出终端，可以直接执行下方的运行脚本。" },
        {
          title: `必要时手动执行 ${platformName} 脚本`,
          description: "执行后会进入一个已经配置好代理环境变量的 shell。",
        },
        {
          title: "在这个终端里启动你的命令",
          bullets: [
            "在这个终端内运行 npm、curl、脚本或桌面 CLI。",
            "本次会话会自动继承 HTTP_PROXY / HTTPS_PROXY 等变量。",
          ],
        },
      ]
    : [
        {
          title: `在当前终端执行 ${platformName} 脚本`,
          description: "执行后会进入一个已经注入代理环境变量的 shell，会话结束后不会污染其它终端。",
        },
        {
          title: "在这个 shell 里继续运行你的命令",
          bullets: [
            "后续进程会继承 HTTP_PROXY / HTTPS_PROXY 等变量。",
            "如果目标程序需要额外信任证书，可使用下方的证书路径。",
          ],
        },
        { title: "按需信任证书", description: "如果应用会校验证书链，请把证书路径中的 CA 导入目标运行时。" },
      ];
  const sections: DocSection[] = [
    {
      kind: "checklist",
      title: "前置条件",
      tone: "blue",
      items: [
        "Vantrel 会在需要时自动启动本地代理。",
        "HTTPS 解密依赖 Root CA，请确保目标运行时信任证书。",
        fresh
          ? "关闭这个新终端后，代理环境变量不会污染你的其它 shell。"
          : "只需执行当前平台的运行脚本，不需要手动处理环境脚本。",
      ],
    },
    { kind: "steps", title: "推荐操作顺序", tone: "green", items: steps },
    {
      kind: "copy",
      title: "当前平台启动脚本",
      tone: "gray",
      description: "只展示当前平台需要执行的脚本。",
      items: [
        {
          id: windows ? "run-windows" : "run-unix",
          label: windows ? "Windows PowerShell 运行脚本" : "macOS / Linux 运行脚本",
          value: windows ? runWindows : runUnix,
          description: "执行这个脚本即可进入已配置代理的终端环境。",
          display: "terminal",
        },
      ],
    },
    {
      kind: "copy",
      title: "运行信息",
      tone: "blue",
      items: [
        {
          id: "proxy-url",
          label: "代理地址",
          value: fields.proxyUrl,
          description: `当前代理主机 ${fields.proxyHost}，端口 ${port}。`,
        },
        {
          id: "cert-path",
          label: "Root CA 证书路径",
          value: fields.certPath,
          description: "用于导入到 Node、Java、Python 或其它需要显式信任证书的运行时。",
        },
      ],
    },
    {
      kind: "note",
      title: "补充说明",
      tone: "amber",
      items: [
        "自动配置只影响当前会话，不会修改系统级代理。",
        "如果目标程序忽略环境变量，需要改用其自身提供的代理参数或证书配置入口。",
      ],
    },
  ];
  if (ctx.platform === "linux") sections.push(linuxNote(fresh ? LINUX_TERMINAL_FRESH : LINUX_TERMINAL_EXISTING));
  return {
    title: ctx.title,
    categoryLabel: ctx.categoryLabel,
    chip: fresh ? "新建会话" : "复用会话",
    summary: fresh
      ? "Vantrel 会新开一个已经注入代理环境变量的终端会话，适合临时抓包，不污染你当前 shell。"
      : "Vantrel 已为当前终端准备好自动启动脚本。执行当前平台脚本后，会进入一个已经注入代理环境变量的 shell。",
    sections,
  };
}

export function dockerDoc(meta: Meta, ctx: PageContext): ConnectDoc | null {
  const fields = texts(meta, ["dockerProxyHost", "proxyUrl", "dockerRunCommand", "dockerfileEnv", "composeSnippet"]);
  const port = number(meta, "proxyPort");
  if (!fields || port === null) return null;
  const note = text(meta, "note");
  const host = fields.dockerProxyHost;
  const sections: DocSection[] = [
    {
      kind: "checklist",
      title: "接入前确认",
      tone: "blue",
      items: [
        "容器需要能访问宿主机网络。",
        `在当前平台上，建议在容器内使用 ${host} 指向宿主机。`,
        "如果容器内程序会严格校验证书，需要额外导入 Vantrel Root CA。",
      ],
    },
    {
      kind: "steps",
      title: "推荐顺序",
      tone: "green",
      items: [
        {
          title: "先用 docker run 快速验证",
          description: "确认容器流量能成功经过代理，再把配置固化到 Dockerfile 或 Compose。",
        },
        {
          title: "再固化到镜像或编排文件",
          bullets: [
            "构建时需要联网的镜像，适合写入 Dockerfile。",
            "运行时服务，优先通过 Compose 或运行参数注入环境变量。",
          ],
        },
      ],
    },
    {
      kind: "copy",
      title: "可直接复制的配置",
      tone: "gray",
      items: [
        { id: "docker-run", label: "docker run", value: fields.dockerRunCommand, display: "terminal" },
        { id: "dockerfile-env", label: "Dockerfile ENV", value: fields.dockerfileEnv, display: "code" },
        { id: "compose", label: "Docker Compose", value: fields.composeSnippet, display: "code" },
      ],
    },
    {
      kind: "note",
      title: "注意事项",
      tone: "amber",
      items: [note ?? `容器内使用 ${host} 访问宿主机代理服务。`, `当前建议代理地址：${fields.proxyUrl}`],
    },
  ];
  if (ctx.platform === "linux") sections.push(linuxNote(LINUX_DOCKER(host, port)));
  return {
    title: ctx.title,
    categoryLabel: ctx.categoryLabel,
    chip: "容器接入",
    summary: "通过向容器、Dockerfile 或 Compose 服务注入 HTTP 代理环境变量，让容器内流量走 Vantrel。",
    sections,
  };
}

export function mobileDoc(meta: Meta, ctx: PageContext): ConnectDoc | null {
  const fields = texts(meta, ["proxyHost", "proxyAddress", "certUrl"]);
  const port = number(meta, "proxyPort");
  const device = text(meta, "deviceType");
  if (!fields || port === null || (device !== "android" && device !== "ios")) return null;
  const { proxyHost: host, certUrl } = fields;
  const summary =
    device === "android"
      ? "把 Android 设备的 Wi-Fi 代理指向 Vantrel，并安装 Root CA 以解密 HTTPS。"
      : "把 iPhone / iPad 的 Wi-Fi 代理指向 Vantrel，并在系统中信任 Root CA。";
  const chip = device === "android" ? "Android 接入" : "iOS 接入";
  // A device cannot reach a proxy on loopback: no address to hand out yet.
  if (!ctx.lanListening) {
    const sections = [amberNote(LAN_OFF_TITLE, LAN_OFF_TEXT)];
    if (ctx.platform === "linux") sections.push(linuxNote(LINUX_MOBILE));
    return { title: ctx.title, categoryLabel: ctx.categoryLabel, chip, summary, sections };
  }
  const qr = { qrValue: certUrl, qrLabel: "扫码安装证书" };
  const steps: DocStep[] =
    device === "android"
      ? [
          {
            title: "进入当前 Wi-Fi 的代理设置",
            bullets: ["长按当前 Wi-Fi，进入“修改网络”或“高级选项”。", "把代理模式切换为“手动”。"],
          },
          { title: "填写代理主机与端口", description: `主机填写 ${host}，端口填写 ${port}。` },
          {
            title: "安装证书并信任",
            bullets: [
              "扫描右侧二维码，在手机上下载安装证书。",
              `如果无法扫码，再在手机浏览器中打开 ${certUrl}。`,
              "Android 7+ 可能还需要在系统安全设置中信任用户证书。",
            ],
            ...qr,
          },
        ]
      : [
          { title: "进入 设置 > Wi-Fi > 当前网络详情", description: "点击当前 Wi-Fi 右侧的 (i) 按钮。" },
          {
            title: "滚动到底部配置 HTTP 代理",
            bullets: ["代理模式选择“手动”。", `服务器填写 ${host}，端口填写 ${port}。`],
          },
          {
            title: "安装证书并信任",
            bullets: [
              "扫描右侧二维码，在 Safari 中下载描述文件。",
              `如果无法扫码，再在 Safari 中打开 ${certUrl}。`,
              "安装后前往 设置 > 通用 > 关于本机 > 证书信任设置，启用完全信任。",
            ],
            ...qr,
          },
        ];
  const sections: DocSection[] = [
    {
      kind: "checklist",
      title: "前置条件",
      tone: "blue",
      items: [
        "移动设备与电脑需要处于同一局域网。",
        "在配置期间保持 Vantrel 代理持续运行。",
        "先确认浏览器可以打开证书下载地址，再继续安装证书。",
      ],
    },
    { kind: "steps", title: "配置步骤", tone: "green", items: steps },
    {
      kind: "copy",
      title: "需要填写的关键值",
      tone: "gray",
      items: [
        { id: "proxy-host", label: "代理主机", value: host },
        { id: "proxy-port", label: "代理端口", value: String(port) },
        { id: "proxy-address", label: "主机:端口", value: fields.proxyAddress },
        { id: "cert-url", label: "证书下载地址", value: certUrl },
      ],
    },
    {
      kind: "note",
      title: "常见失败原因",
      tone: "amber",
      items: [
        "手机和电脑不在同一 Wi-Fi，或者局域网隔离导致互相不可达。",
        "系统代理配好了，但证书未安装或未被系统完全信任。",
        "企业 Wi-Fi、VPN 或热点环境可能会影响局域网访问。",
      ],
    },
  ];
  if (ctx.platform === "linux") sections.push(linuxNote(LINUX_MOBILE));
  return {
    title: ctx.title,
    categoryLabel: ctx.categoryLabel,
    chip,
    summary,
    sections,
  };
}

export function manualDoc(meta: Meta, ctx: PageContext): ConnectDoc | null {
  const fields = texts(meta, ["localhostProxy", "lanProxy", "httpProxy", "httpsProxy", "certUrl"]);
  const env = asRecord(meta.envVars);
  const tools = meta.supportedTools;
  if (!fields || !env || !Array.isArray(tools) || !tools.every((tool) => typeof tool === "string")) return null;
  if (!Object.values(env).every((value) => typeof value === "string")) return null;
  const certUrl = ctx.lanListening ? fields.certUrl : onThisMachine(fields.certUrl);
  const envItems: DocCopyItem[] = Object.entries(env)
    .filter(([, value]) => value !== "")
    .map(([name, value]) => ({
      id: `env-${name}`,
      label: name,
      value: `export ${name}=${onThisMachine(String(value))}`,
      display: "terminal",
    }));
  const supported =
    (tools as string[]).length > 0
      ? (tools as string[])
      : ["curl / wget", "包管理器", "IDE", "其它支持 HTTP 代理的应用"];
  const sections: DocSection[] = [
    {
      kind: "checklist",
      title: "使用建议",
      tone: "blue",
      items: [
        "本机应用优先使用 localhost 地址。",
        "其它设备请使用局域网地址。",
        "如需解密 HTTPS，请先安装并信任 Vantrel Root CA。",
      ],
    },
    {
      kind: "copy",
      title: "代理地址",
      tone: "gray",
      items: [
        { id: "localhost-proxy", label: "本机代理地址", value: fields.localhostProxy },
        ...(ctx.lanListening ? [{ id: "lan-proxy", label: "局域网代理地址", value: fields.lanProxy }] : []),
        { id: "http-proxy", label: "HTTP 代理 URL", value: onThisMachine(fields.httpProxy) },
        {
          id: "cert-url",
          label: "Root CA 下载地址",
          value: certUrl,
          qrValue: certUrl,
          qrLabel: "扫码下载 Root CA",
        },
      ],
    },
    ...(ctx.lanListening ? [] : [amberNote(LAN_OFF_TITLE, LAN_OFF_TEXT)]),
    {
      kind: "copy",
      title: "环境变量",
      tone: "green",
      description: "适合 CLI、脚本和大多数开发工具。",
      items: envItems,
    },
    { kind: "note", title: "典型适用场景", tone: "amber", items: supported },
  ];
  if (ctx.platform === "linux") sections.push(linuxNote(LINUX_MANUAL));
  return {
    title: ctx.title,
    categoryLabel: ctx.categoryLabel,
    chip: "通用代理",
    summary: "为命令行工具、包管理器、IDE 或任何支持 HTTP 代理的客户端提供可直接复制的接入信息。",
    sections,
  };
}

// The page of a result without usable metadata: its message as it came, or a
// note that there is nothing more to show.
export function fallbackDoc(result: LaunchResult, ctx: PageContext): ConnectDoc {
  const message = result.message ?? "";
  const sections: DocSection[] =
    message !== ""
      ? [{ kind: "raw", title: "后端返回内容", tone: "gray", text: message, copyable: result.copyable === true }]
      : [
          {
            kind: "note",
            title: "暂无可展示的说明",
            tone: "gray",
            description: "动作已经执行，但当前没有更多结构化配置内容可展示。",
            items: [],
          },
        ];
  return {
    title: ctx.title,
    categoryLabel: ctx.categoryLabel,
    chip: "兼容模式",
    summary: message !== "" ? "当前说明尚未完全结构化，先展示后端返回的原始内容。" : "当前动作未返回结构化文档数据。",
    sections,
  };
}
