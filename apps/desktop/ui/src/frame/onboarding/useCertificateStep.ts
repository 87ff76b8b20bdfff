// The setup's first step as state: the root certificate's status, read at
// once, its install, and the help that leads to the system's trust settings.
import { useCallback, useEffect, useState } from "react";

import type { CertificateStatus } from "../../platform/bindings";
import { commands, run, runOk } from "../../platform/commands";
import { openUrl, osType } from "../../platform/shell";
import { installFailureText, trustHelp } from "./onboardingLogic";
import type { TrustHelp } from "./onboardingLogic";
import type { SetupShared } from "./setupShared";

export interface CertificateStepState {
  certificate: CertificateStatus | null;
  busy: boolean;
  notice: string;
  help: TrustHelp;
  // The backend's own text of the last failed install, shown under the error.
  detail: string;
  // The install could not reach the browsers' store (no certutil): the test
  // can still go on, over plain HTTP.
  canContinueOverHttp: boolean;
  readCertificate: () => Promise<CertificateStatus | null>;
  install: () => Promise<void>;
  openHelp: () => Promise<void>;
  clearNotice: () => void;
}

export function useCertificateStep({ alive, setError, showError }: SetupShared): CertificateStepState {
  const [certificate, setCertificate] = useState<CertificateStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState("");
  const [detail, setDetail] = useState("");
  const [canContinueOverHttp, setCanContinueOverHttp] = useState(false);

  const readCertificate = useCallback(async (): Promise<CertificateStatus | null> => {
    setBusy(true);
    try {
      const read = await run(commands.checkRootCaStatus(null), { fallback: "读取根证书状态失败", report: showError });
      if (!alive.current || read === undefined) return null;
      setCertificate(read);
      return read;
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [alive, showError]);

  useEffect(() => {
    void readCertificate();
  }, [readCertificate]);

  const install = async () => {
    setBusy(true);
    setError("");
    setNotice("");
    setDetail("");
    let failure: string | null = null;
    await runOk(commands.installRootCa(), {
      fallback: "安装根证书失败",
      log: false,
      report: (text) => {
        failure = text;
      },
    });
    if (!alive.current) return;
    if (failure !== null) {
      const text: string = failure;
      console.warn("安装根证书失败:", text);
      showError(installFailureText(text));
      setDetail(text === "安装根证书失败" ? "" : text);
      setCanContinueOverHttp(/certutil|libnss3-tools/i.test(text));
    }
    const read = await readCertificate();
    if (read?.installed && !read.trusted && alive.current) {
      setNotice("根证书已安装，但系统尚未确认信任，请在系统证书设置中完成信任后点击重新检查。");
    }
  };

  const help = trustHelp(osType());
  const openHelp = async () => {
    if (help.notice) {
      setNotice(help.notice);
      return;
    }
    if (!help.open) return;
    try {
      await openUrl(help.open);
    } catch (failure) {
      console.error("打开系统证书设置失败:", failure);
      if (alive.current) setError("打开系统证书设置失败");
    }
  };

  const clearNotice = () => {
    setNotice("");
    setDetail("");
  };
  return {
    certificate,
    busy,
    notice,
    help,
    detail,
    canContinueOverHttp,
    readCertificate,
    install,
    openHelp,
    clearNotice,
  };
}
