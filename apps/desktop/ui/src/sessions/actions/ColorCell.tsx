import { CheckIcon } from "@radix-ui/react-icons";
import { Button, Flex, Popover } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";
import type { RefObject, SyntheticEvent } from "react";

import type { SessionRow } from "../../models/session";
import { updateSessionMarks } from "./marks";
import { CLEAR_HIGHLIGHT, colorName, highlightColors } from "./palette";

const keepInside = (event: SyntheticEvent) => event.stopPropagation();
const OPEN_DELAY_MS = 100;
const CLOSE_DELAY_MS = 80;

// The "高亮" column's cell: the row's highlight colour; hovering it offers
// the palette. The card is built only while it shows, so a row costs little.
export function ColorCell({ session }: { session: SessionRow }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const dot = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const current = (session.colors ?? "").trim();

  useEffect(() => () => clearTimeout(timer.current), []);
  const after = (ms: number, next: boolean) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOpen(next), ms);
  };
  const stay = () => clearTimeout(timer.current);

  const choose = (value: string) => {
    stay();
    setOpen(false);
    if (busy || value === current) return;
    setBusy(true);
    void updateSessionMarks(session.id, { colors: value }, "更新高亮颜色失败").finally(() => setBusy(false));
  };

  return (
    <>
      <span
        ref={dot}
        className="session-color-dot"
        data-testid="session-color-cell"
        role="img"
        aria-label={current === "" ? "无高亮" : colorName(current)}
        onPointerEnter={() => after(OPEN_DELAY_MS, true)}
        onPointerLeave={() => after(CLOSE_DELAY_MS, false)}
        style={{
          display: "inline-block",
          width: 16,
          height: 16,
          borderRadius: "50%",
          boxSizing: "border-box",
          verticalAlign: "middle",
          background: current === "" ? "transparent" : current,
          border: current === "" ? "1px dashed var(--gray-8)" : "1px solid var(--gray-a6)",
        }}
      />
      {open && (
        <Popover.Root open modal={false} onOpenChange={(next) => !next && setOpen(false)}>
          <Popover.Anchor virtualRef={dot as RefObject<HTMLSpanElement>} />
          <Popover.Content
            size="1"
            onOpenAutoFocus={(event) => event.preventDefault()}
            onPointerEnter={stay}
            onPointerLeave={() => after(CLOSE_DELAY_MS, false)}
            onClick={keepInside}
            onKeyDown={keepInside}
            onContextMenu={keepInside}
            data-testid="session-color-card"
          >
            <Flex direction="column" gap="2">
              <Button size="1" variant="soft" color="gray" onClick={() => choose("")}>
                {CLEAR_HIGHLIGHT}
              </Button>
              <Flex gap="1" wrap="wrap" style={{ maxWidth: 5 * 26 }}>
                {highlightColors.map((color) => (
                  <button
                    key={color.value}
                    type="button"
                    title={color.name}
                    aria-label={color.name}
                    aria-pressed={color.value === current}
                    onClick={() => choose(color.value)}
                    style={{
                      width: 22,
                      height: 22,
                      padding: 0,
                      borderRadius: "50%",
                      border: "1px solid var(--gray-a7)",
                      background: color.value,
                      cursor: "pointer",
                      display: "inline-flex",
                      alignItems: "center",
                      justifyContent: "center",
                    }}
                  >
                    {color.value === current && <CheckIcon />}
                  </button>
                ))}
              </Flex>
            </Flex>
          </Popover.Content>
        </Popover.Root>
      )}
    </>
  );
}
