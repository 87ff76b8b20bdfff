import { Button, Checkbox, Flex, Text } from "@radix-ui/themes";
import { DragHandleDots2Icon } from "@radix-ui/react-icons";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, PointerEvent as ReactPointerEvent } from "react";
import { createPortal } from "react-dom";

import { useProxyStore } from "../../models/proxyStore";
import { defaultColumns, moveColumn, withVisibility } from "../../models/sessionColumns";

interface Drag {
  from: number;
  over: number;
}

// The column list: reorder by the handle (pointer, or Arrow Up/Down on it),
// show or hide by the checkbox, back to the defaults by the button. Every
// change is stored. The filter bar's column button shows the same list.
export function ColumnChooser() {
  const columns = useProxyStore((state) => state.columns);
  const updateColumns = useProxyStore((state) => state.updateColumns);
  const listRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const focusKey = useRef<string | null>(null);

  useEffect(() => {
    if (focusKey.current === null) return;
    const handle = listRef.current?.querySelector<HTMLElement>(`[data-handle="${focusKey.current}"]`);
    focusKey.current = null;
    handle?.focus();
  }, [columns]);

  const indexAt = (clientY: number): number => {
    const items = listRef.current?.querySelectorAll<HTMLElement>("[data-column-item]") ?? [];
    let index = 0;
    items.forEach((item, i) => {
      const box = item.getBoundingClientRect();
      if (clientY >= box.top + box.height / 2) index = i;
      if (clientY >= box.bottom) index = Math.min(i + 1, items.length - 1);
    });
    return index;
  };

  const onHandleDown = (index: number) => (event: ReactPointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDrag({ from: index, over: index });
  };
  const onHandleMove = (event: ReactPointerEvent<HTMLButtonElement>) => {
    if (!drag) return;
    const over = indexAt(event.clientY);
    if (over !== drag.over) setDrag({ ...drag, over });
  };
  const onHandleUp = () => {
    if (!drag) return;
    if (drag.over !== drag.from) updateColumns((list) => moveColumn(list, drag.from, drag.over), true);
    setDrag(null);
  };
  const onHandleKey = (index: number, key: string) => (event: ReactKeyboardEvent<HTMLButtonElement>) => {
    const step = event.key === "ArrowUp" ? -1 : event.key === "ArrowDown" ? 1 : 0;
    if (step === 0) return;
    event.preventDefault();
    event.stopPropagation();
    const to = index + step;
    if (to < 0 || to >= columns.length) return;
    focusKey.current = key;
    updateColumns((list) => moveColumn(list, index, to), true);
  };

  return (
    <div className="st-chooser" data-testid="column-chooser">
      <Text as="div" size="2" weight="bold" mb="2">
        显示列
      </Text>
      <div ref={listRef} role="list">
        {columns.map((column, index) => (
          <div
            key={column.key}
            role="listitem"
            data-column-item={column.key}
            className={
              drag && drag.over === index && drag.from !== index ? "st-chooser-item st-drop-target" : "st-chooser-item"
            }
          >
            <button
              type="button"
              className="st-chooser-handle"
              data-handle={column.key}
              aria-label={`移动 ${column.label}`}
              onPointerDown={onHandleDown(index)}
              onPointerMove={onHandleMove}
              onPointerUp={onHandleUp}
              onPointerCancel={() => setDrag(null)}
              onKeyDown={onHandleKey(index, column.key)}
            >
              <DragHandleDots2Icon />
            </button>
            <Text as="label" size="2" className="st-chooser-label">
              <Flex gap="2" align="center">
                <Checkbox
                  size="1"
                  checked={column.visible}
                  disabled={column.required === true}
                  onCheckedChange={(checked) =>
                    updateColumns((list) => withVisibility(list, column.key, checked === true), true)
                  }
                />
                {column.label}
              </Flex>
            </Text>
          </div>
        ))}
      </div>
      <Button size="1" variant="soft" mt="2" onClick={() => updateColumns(() => defaultColumns(), true)}>
        重置默认
      </Button>
    </div>
  );
}

const MARGIN = 8;

// The chooser floating at the pointer, kept inside the window; it closes on a
// press outside it, on Escape and on any scroll.
export function ColumnChooserPanel({ x, y, onClose }: { x: number; y: number; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    const width = box?.width ?? 0;
    const height = box?.height ?? 0;
    const left = Math.max(MARGIN, Math.min(x, window.innerWidth - width - MARGIN));
    const top = Math.max(MARGIN, Math.min(y, window.innerHeight - height - MARGIN));
    setPosition({ left, top });
  }, [x, y]);

  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    const onScroll = (event: Event) => {
      if (ref.current && event.target instanceof Node && ref.current.contains(event.target)) return;
      onClose();
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [onClose]);

  return createPortal(
    <div
      ref={ref}
      className="st-chooser-panel st-floating"
      style={{ left: position.left, top: position.top }}
      role="dialog"
      aria-label="显示列"
    >
      <ColumnChooser />
    </div>,
    document.querySelector(".radix-themes") ?? document.body,
  );
}
