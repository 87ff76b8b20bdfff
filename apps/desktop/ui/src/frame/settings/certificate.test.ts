import { describe, expect, test } from "vitest";

import {
  LINUX_SYSTEM_CERT,
  certPathFromInstallMessage,
  certPathFromStatus,
  certificateHelp,
  certificateState,
  linuxCertificateNote,
  shellWord,
} from "./certificate";

describe("certificateState", () => {
  test.each([
    [{ installed: true, trusted: true }, "trusted"],
    [{ installed: true, trusted: false }, "installed"],
    [{ installed: false, trusted: false }, "missing"],
    // Trust without an installed copy is no trust.
    [{ installed: false, trusted: true }, "missing"],
  ])("%j -> %s", (status, expected) => {
    expect(certificateState(status)).toBe(expected);
  });
});

describe("where the root certificate is", () => {
  test.each([
    [{ installed: true, cert_path: "/home/u/.vantrel/certs/root_ca.crt" }, "/home/u/.vantrel/certs/root_ca.crt"],
    [{ installed: true, cert_path: "" }, null],
    [{ installed: true }, null],
    [null, null],
  ])("status %j -> %j", (status, expected) => {
    expect(certPathFromStatus(status)).toBe(expected);
  });

  test.each([
    [
      "Root CA installed in the NSS database /home/u/.pki/nssdb (Chromium and other NSS programs; Firefox keeps its own) " +
        "and in /home/u/.local/share/ca-certificates. curl and other OpenSSL programs need --cacert " +
        "/home/u/.vantrel/certs/root_ca.crt or the system bundle",
      "/home/u/.vantrel/certs/root_ca.crt",
    ],
    ["... can use --cacert /home/u/.vantrel/certs/root_ca.crt", "/home/u/.vantrel/certs/root_ca.crt"],
    ["Root CA installed successfully", null],
    ["see /etc/ssl/certs/x.crt", null],
  ])("install message %j -> %j", (message, expected) => {
    expect(certPathFromInstallMessage(message)).toBe(expected);
  });
});

describe("certificateHelp", () => {
  test("Linux names the real file in the copy command", () => {
    const help = certificateHelp("linux", "/home/u/.vantrel/certs/root_ca.crt");
    expect(help.steps).toEqual([
      '1. 点击下方的"安装根证书"按钮获取证书路径',
      "2. 执行以下命令安装到系统：",
      "3. 重新启动浏览器使更改生效",
    ]);
    expect(help.commands).toEqual({
      afterStep: 1,
      lines: [`sudo cp /home/u/.vantrel/certs/root_ca.crt ${LINUX_SYSTEM_CERT}`, "sudo update-ca-certificates"],
    });
    expect(help.managerButton).toBe("打开证书管理器");
  });

  test("Linux without a known file shows no guessed command", () => {
    const help = certificateHelp("linux", null);
    expect(help.steps).toHaveLength(3);
    expect(help.commands).toBeNull();
  });

  test("a path with a space is one shell word", () => {
    expect(certificateHelp("linux", "/home/a b/.vantrel/certs/root_ca.crt").commands?.lines[0]).toBe(
      `sudo cp '/home/a b/.vantrel/certs/root_ca.crt' ${LINUX_SYSTEM_CERT}`,
    );
    expect(shellWord("/home/it's/x.crt")).toBe(`'/home/it'\\''s/x.crt'`);
  });

  test.each([
    ["windows", 4, "打开证书管理器", "4. 如需验证，打开证书管理器查看"],
    ["macos", 7, "打开钥匙串访问", "7. 关闭窗口并输入系统密码确认"],
  ] as const)("%s: %d steps", (os, count, button, last) => {
    const help = certificateHelp(os, "/x/root_ca.crt");
    expect(help.steps).toHaveLength(count);
    expect(help.steps.at(-1)).toBe(last);
    expect(help.managerButton).toBe(button);
    expect(help.commands).toBeNull();
  });

  test.each([
    ["/home/u/.vantrel/certs/root_ca.crt", "证书路径: /home/u/.vantrel/certs/root_ca.crt"],
    [null, '点击下方的"安装根证书"按钮获取证书路径'],
  ])("the Linux certificate note for %j", (path, expected) => {
    expect(linuxCertificateNote(path)).toBe(expected);
  });
});
