// What differs on Linux, as the last note of each instructions page there.
import type { DocSection } from "./docTypes";

const LINUX_NOTE_TITLE = "Linux 上的差异";

export function linuxNote(items: string[]): DocSection {
  return { kind: "note", title: LINUX_NOTE_TITLE, tone: "gray", items };
}

export const LINUX_TERMINAL_FRESH = [
  "Linux 上按顺序查找 x-terminal-emulator、gnome-terminal、konsole、xfce4-terminal、mate-terminal、terminator、alacritty、kitty、foot、xterm，使用第一个能启动的终端。",
  "没有图形终端（例如在 SSH 会话或无桌面环境中）时，请在现有终端执行下方的 macOS / Linux 运行脚本。",
  "新终端不会继承 Vantrel 自身的 NO_PROXY 设置，所有请求都会经过代理。",
];
export const LINUX_TERMINAL_EXISTING = [
  "运行脚本由 /bin/sh 执行，随后以交互模式启动你的 $SHELL。",
  "Root CA 证书路径可直接用于 NODE_EXTRA_CA_CERTS、REQUESTS_CA_BUNDLE、CURL_CA_BUNDLE 等变量。",
];
export const LINUX_DOCKER = (host: string, port: number) => [
  `Linux 上的 Docker Engine 默认不解析 ${host}：运行容器时加上 --add-host=${host}:host-gateway（Compose 中为 extra_hosts: ["${host}:host-gateway"]）。`,
  `容器经由 docker0 网桥访问宿主机，Vantrel 需要监听所有网络接口（不要只监听本机），端口 ${port}。`,
];
export const LINUX_MOBILE = [
  "手机通过电脑的局域网地址访问代理：Vantrel 需要监听所有网络接口，且防火墙（如 ufw、firewalld）需放行代理端口。",
];
// Devices reach the proxy over the LAN only when it listens there.
export const LAN_OFF_TITLE = "先开启局域网监听";
export const LAN_OFF_TEXT =
  "代理现在只监听本机（127.0.0.1），手机和其它设备连不上。请在工具栏的代理地址弹窗中关闭“仅监听本地 (127.0.0.1)”，再重新打开本页获取局域网地址。";
export const TERMINAL_NOT_STARTED =
  "没有找到能启动的终端程序（或没有图形界面）。请自己打开一个终端，执行下方的运行脚本。";

export function amberNote(title: string, text: string): DocSection {
  return { kind: "note", title, tone: "amber", description: text, items: [] };
}

export const LINUX_MANUAL = [
  "Linux 上的命令行工具大多读取小写的 http_proxy / https_proxy，部分只读取大写，两者都设置最稳妥。",
  "浏览器（Chrome、Chromium、Firefox）从用户的 NSS 证书库读取 Root CA；系统自带的 curl、Python 等读取系统证书包，需另行导入或用环境变量指定证书路径。",
];
