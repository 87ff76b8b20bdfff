import { CheckIcon } from "@radix-ui/react-icons";
import { Button, Flex, HoverCard } from "@radix-ui/themes";
import { useState } from "react";
import type { SyntheticEvent } from "react";

import type { SessionRow } from "../types";
import { updateSessionMarks } from "./marks";
import { CLEAR_HIGHLIGHT, colorName, highlightColors } from "./palette";

const keepInside = (event: SyntheticEvent) => event.stopPropagation();

// The "高亮" column's cell: the row's highlight colour; hovering it offers
// the palette.
export function ColorCell({ session }: { session: SessionRow }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const current = (session.colors ?? "").trim();

  const choose = (value: string) => {
    setOpen(false);
    if (busy || value === current) return;
    setBusy(true);
    void updateSessionMarks(session.id, { colors: value }, "更新高亮颜色失败").finally(() => setBusy(false));
  };

  return (
    <HoverCard.Root open={open} onOpenChange={setOpen} openDelay={100} closeDelay={80}>
      <HoverCard.Trigger>
        <span
          className="session-color-dot"
          data-testid="session-color-cell"
          role="img"
          aria-label={current === "" ? "无高亮" : colorName(current)}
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
      </HoverCard.Trigger>
      {open && (
        <HoverCard.Content size="1" onClick={keepInside} onKeyDown={keepInside} onContextMenu={keepInside} data-testid="session-color-card">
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
        </HoverCard.Content>
      )}
    </HoverCard.Root>
  );
}
