// The HTTPS capture card's logic: what the root certificate's status means,
// where its file is, and the platform's help. No React here.
import type { CertificateStatus } from "../../platform/bindings";
import type { OsType } from "../../platform/shell";

export type CertificateState = "trusted" | "installed" | "missing";

export function certificateState(status: Pick<CertificateStatus, "installed" | "trusted">): CertificateState {
  if (status.installed && status.trusted) return "trusted";
  if (status.installed) return "installed";
  return "missing";
}

export const CERTIFICATE_BADGES: Record<CertificateState, { text: string; color: "green" | "orange" | "gray" }> = {
  trusted: { text: "已信任", color: "green" },
  installed: { text: "已安装(未信任)", color: "orange" },
  missing: { text: "未安装", color: "gray" },
};

// The root certificate's file as the backend names it in the status
// (`cert_path`), or null when this backend does not say.
export function certPathFromStatus(status: unknown): string | null {
  if (status === null || typeof status !== "object") return null;
  const path = (status as { cert_path?: unknown }).cert_path;
  return typeof path === "string" && path.trim() !== "" ? path : null;
}

// The file an install message points curl at ("... --cacert <path> ..."), or
// null when it names none.
export function certPathFromInstallMessage(message: string): string | null {
  const found = /--cacert\s+(\S+?\.(?:crt|pem))(?=[\s,;)]|$)/.exec(message);
  return found?.[1] ?? null;
}

// A path as one shell word: left as it is when it holds nothing a shell reads
// specially, else single-quoted.
export function shellWord(text: string): string {
  if (/^[A-Za-z0-9_@%+=:,./~-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export const LINUX_SYSTEM_CERT = "/usr/local/share/ca-certificates/vantrel-root-ca.crt";

export interface CertificateHelp {
  steps: string[];
  // Commands shown under the step that runs them (Linux), with its index.
  commands: { afterStep: number; lines: string[] } | null;
  managerButton: string;
}

// The help box of each platform. On Linux the copy command names the real file
// of the root certificate; without it (not known yet) the command is left out
// rather than guessed.
export function certificateHelp(os: OsType, certPath: string | null): CertificateHelp {
  if (os === "windows") {
    return {
      steps: [
        '1. 点击下方的"安装根证书"按钮',
        '2. 在弹出的安全提示中点击"是"',
        "3. 证书将自动安装到当前用户的受信任根证书存储",
        "4. 如需验证，打开证书管理器查看",
      ],
      commands: null,
      managerButton: "打开证书管理器",
    };
  }
  if (os === "macos") {
    return {
      steps: [
        '1. 点击下方的"安装根证书"按钮',
        '2. 在弹出的对话框中点击"添加"将证书导入钥匙串',
        '3. 打开"钥匙串访问"应用（可通过 Spotlight 搜索）',
        '4. 在"系统"钥匙串中找到 Vantrel CA 证书',
        '5. 双击证书，展开"信任"部分',
        '6. 将"使用此证书时"设置为"始终信任"',
        "7. 关闭窗口并输入系统密码确认",
      ],
      commands: null,
      managerButton: "打开钥匙串访问",
    };
  }
  const lines = ["sudo update-ca-certificates"];
  if (certPath) lines.unshift(`sudo cp ${shellWord(certPath)} ${LINUX_SYSTEM_CERT}`);
  return {
    steps: ['1. 点击下方的"安装根证书"按钮获取证书路径', "2. 执行以下命令安装到系统：", "3. 重新启动浏览器使更改生效"],
    commands: certPath ? { afterStep: 1, lines } : null,
    managerButton: "打开证书管理器",
  };
}

// What the certificate-manager button of the help says on Linux: the file the
// user copies, once the backend named it; until then the help's first step,
// which gets it (no guessed path).
export function linuxCertificateNote(certPath: string | null): string {
  return certPath ? `证书路径: ${certPath}` : '点击下方的"安装根证书"按钮获取证书路径';
}
