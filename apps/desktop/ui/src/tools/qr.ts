// The QR image of a URL: 220 x 220 px, a margin of 2 modules, black on white,
// the generator's default error correction.
import QRCode from "qrcode";

export const QR_EMPTY = "未找到可用的 URL";
export const QR_FAILED = "生成二维码失败";
export const QR_SIZE = 220;

export type QrImage = { kind: "empty" } | { kind: "image"; dataUrl: string } | { kind: "error"; message: string };

// No QR code holds more than 7089 characters (digits only, lowest error
// correction); a longer text is refused before the encoder reads it all.
const MAX_QR_CHARACTERS = 7089;
export const QR_TOO_LONG = "内容过长，无法放入二维码";

export async function qrImage(url: string): Promise<QrImage> {
  if (url.trim() === "") return { kind: "empty" };
  if (url.length > MAX_QR_CHARACTERS) return { kind: "error", message: QR_TOO_LONG };
  try {
    const dataUrl = await QRCode.toDataURL(url, {
      width: QR_SIZE,
      margin: 2,
      color: { dark: "#000000", light: "#ffffff" },
    });
    return { kind: "image", dataUrl };
  } catch (error) {
    console.warn("The QR code could not be made:", error);
    return { kind: "error", message: error instanceof Error ? error.message : String(error) };
  }
}
