// A QR code of a text, made in the page: black on white without margin.
import { Flex, Text } from "@radix-ui/themes";
import QRCode from "qrcode";
import { useEffect, useState } from "react";

const GENERATED_PX = 176;

type QrState = { kind: "pending" } | { kind: "empty" } | { kind: "image"; url: string } | { kind: "failed" };

export function QrCodeImage({ value, label, size }: { value: string | undefined; label?: string; size: number }) {
  const [state, setState] = useState<QrState>({ kind: "pending" });
  useEffect(() => {
    if (!value) {
      setState({ kind: "empty" });
      return;
    }
    let alive = true;
    setState({ kind: "pending" });
    QRCode.toDataURL(value, { width: GENERATED_PX, margin: 0, color: { dark: "#000000", light: "#ffffff" } }).then(
      (url) => alive && setState({ kind: "image", url }),
      (error: unknown) => {
        console.warn("二维码生成失败", error);
        if (alive) setState({ kind: "failed" });
      },
    );
    return () => {
      alive = false;
    };
  }, [value]);
  return (
    <Flex direction="column" align="center" gap="1" className="connect-qr" data-testid="connect-qr">
      <div className="connect-qr-box" style={{ width: size, height: size }}>
        {state.kind === "image" ? (
          <img src={state.url} width={size} height={size} alt={label ?? "扫码访问"} />
        ) : (
          <Text size="1" color="gray">
            {state.kind === "pending"
              ? "生成二维码中..."
              : state.kind === "empty"
                ? "暂无可用二维码"
                : "二维码生成失败"}
          </Text>
        )}
      </div>
      <Text size="1" color="gray">
        {label ?? "扫码访问"}
      </Text>
    </Flex>
  );
}
