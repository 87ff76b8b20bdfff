import { Button, Code, Flex, Text, TextField } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { useToolFeedback } from "./feedback";
import { QR_EMPTY, QR_FAILED, QR_SIZE, qrImage } from "./qr";
import type { QrImage } from "./qr";
import type { QrPayload } from "./tools";

type Shown = QrImage | { kind: "making" };

export function QrCodeTool({ initial, onChange }: { initial: QrPayload; onChange: (payload: QrPayload) => void }) {
  const feedback = useToolFeedback();
  const [url, setUrl] = useState(initial.url ?? "");
  const [shown, setShown] = useState<Shown>({ kind: "making" });

  // The image follows the URL; an answer for an older URL is dropped.
  useEffect(() => {
    let current = true;
    setShown({ kind: "making" });
    void qrImage(url).then((image) => {
      if (current) setShown(image);
    });
    return () => {
      current = false;
    };
  }, [url]);

  const change = (next: string) => {
    setUrl(next);
    onChange({ url: next });
  };

  return (
    <Flex direction="column" align="center" gap="3" className="tool-qr">
      <Text size="2" color="gray">
        扫描二维码快速访问当前链接，也可以直接编辑 URL。
      </Text>
      <div className="tool-qr-image" style={{ width: QR_SIZE, height: QR_SIZE }} data-testid="qr-image-box">
        {shown.kind === "making" && <Text size="2">生成二维码中...</Text>}
        {shown.kind === "empty" && <Text size="2">{QR_EMPTY}</Text>}
        {shown.kind === "error" && (
          <Flex direction="column" gap="1" p="2" role="alert">
            <Text size="2" color="red">
              {QR_FAILED}
            </Text>
            <Text size="1" color="gray">
              {shown.message}
            </Text>
          </Flex>
        )}
        {shown.kind === "image" && <img src={shown.dataUrl} width={QR_SIZE} height={QR_SIZE} alt="二维码" />}
      </div>
      {url !== "" && (
        <Code size="2" className="tool-qr-url" data-testid="qr-url">
          {url}
        </Code>
      )}
      <Flex gap="2" align="end" width="100%" className="tool-qr-field">
        <label className="tool-field">
          <Text size="2" weight="medium">
            URL
          </Text>
          <TextField.Root value={url} placeholder="输入或粘贴 URL" onChange={(event) => change(event.target.value)} />
        </label>
        <Button
          variant="soft"
          disabled={url === ""}
          onClick={() => void feedback.copy(url, "链接已复制", "复制链接失败")}
        >
          复制链接
        </Button>
      </Flex>
    </Flex>
  );
}
