import { DropdownMenu as ContextMenu } from "@radix-ui/themes";
import { cloneElement, useState } from "react";
import type { MouseEvent as ReactMouseEvent, MouseEventHandler, ReactElement, SyntheticEvent } from "react";
import { createPortal } from "react-dom";

import { rowMenuActions } from "../../models/rowMenu";
import type { RetryItem } from "../../models/rowMenu";
import type { SessionRow } from "../../models/session";
import { marksOf } from "./marks";
import { CLEAR_HIGHLIGHT, highlightColors, highlightItemText } from "./palette";
import { cellTextAt, rowActions } from "./rowActions";

// Events inside the menu (drawn in a portal) still bubble through React to
// the row and the table; the row must not select or move on them.
const keepInside = (event: SyntheticEvent) => event.stopPropagation();

const RETRY_ITEMS = [
  "重试一次",
  "重试并对比响应(Raw)",
  "重试三次",
  "自定义重试...",
  "快速重试并断点",
  "快速重试并响应断点",
];
const COMPARE_ITEM = "重试并对比响应(Raw)";
function retryItem(session: SessionRow, label: string): () => void {
  if (label === COMPARE_ITEM) return () => rowMenuActions().retryAndCompare(session);
  return () => rowMenuActions().retry(session, label as RetryItem);
}

function SessionMenuItems({ session, cellText }: { session: SessionRow; cellText: string }) {
  const marks = marksOf(session);
  const owned = rowMenuActions();
  return (
    <>
      <ContextMenu.Item onSelect={() => void rowActions.copyUrl(session)}>复制 URL</ContextMenu.Item>
      <ContextMenu.Item onSelect={() => void rowActions.copyCurl(session)}>复制为 cURL</ContextMenu.Item>
      <ContextMenu.Item onSelect={() => void rowActions.copyCell(session, cellText)}>复制当前单元格</ContextMenu.Item>
      <ContextMenu.Item onSelect={() => void rowActions.copyJson(session)}>复制为 JSON</ContextMenu.Item>
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger>高级重试</ContextMenu.SubTrigger>
        <ContextMenu.SubContent onKeyDown={keepInside} onClick={keepInside}>
          {RETRY_ITEMS.map((label) => (
            <ContextMenu.Item key={label} onSelect={retryItem(session, label)}>
              {label}
            </ContextMenu.Item>
          ))}
        </ContextMenu.SubContent>
      </ContextMenu.Sub>
      <ContextMenu.Item onSelect={() => owned.editRequest(session)}>编辑请求...</ContextMenu.Item>
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger>查看</ContextMenu.SubTrigger>
        <ContextMenu.SubContent onKeyDown={keepInside} onClick={keepInside}>
          <ContextMenu.Item onSelect={() => void rowActions.openInBrowser(session)}>在浏览器中打开</ContextMenu.Item>
          <ContextMenu.Item onSelect={() => owned.openSnippet(session)}>代码片段</ContextMenu.Item>
          <ContextMenu.Item onSelect={() => owned.openQr(session)}>二维码</ContextMenu.Item>
        </ContextMenu.SubContent>
      </ContextMenu.Sub>
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger>添加域名到Bypass列表</ContextMenu.SubTrigger>
        <ContextMenu.SubContent onKeyDown={keepInside} onClick={keepInside}>
          <ContextMenu.Item onSelect={() => owned.addToBypass(session, "blacklist")}>绕行模式</ContextMenu.Item>
          <ContextMenu.Item onSelect={() => owned.addToBypass(session, "whitelist")}>放行模式</ContextMenu.Item>
        </ContextMenu.SubContent>
      </ContextMenu.Sub>
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger>添加到规则</ContextMenu.SubTrigger>
        <ContextMenu.SubContent onKeyDown={keepInside} onClick={keepInside}>
          {owned.quickRuleItems.map((item) => (
            <ContextMenu.Item key={item.label} onSelect={() => owned.addToRules(session, item.type)}>
              {item.label}
            </ContextMenu.Item>
          ))}
        </ContextMenu.SubContent>
      </ContextMenu.Sub>
      <ContextMenu.Separator />
      <ContextMenu.Item onSelect={() => void rowActions.togglePin(session)}>
        {marks.pinned ? "取消置顶" : "置顶"}
      </ContextMenu.Item>
      <ContextMenu.Item onSelect={() => void rowActions.toggleSave(session)}>
        {marks.saved ? "取消保存" : "保存"}
      </ContextMenu.Item>
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger>高亮</ContextMenu.SubTrigger>
        <ContextMenu.SubContent onKeyDown={keepInside} onClick={keepInside}>
          <ContextMenu.Item
            onSelect={() => void rowActions.setHighlight(session, "")}
            style={{ whiteSpace: "pre" }}
            aria-label={CLEAR_HIGHLIGHT}
          >
            {highlightItemText(marks.colors, null)}
          </ContextMenu.Item>
          {highlightColors.map((color) => (
            <ContextMenu.Item
              key={color.value}
              onSelect={() => void rowActions.setHighlight(session, color.value)}
              style={{ whiteSpace: "pre" }}
              aria-label={color.name}
            >
              {highlightItemText(marks.colors, color)}
            </ContextMenu.Item>
          ))}
        </ContextMenu.SubContent>
      </ContextMenu.Sub>
      <ContextMenu.Item color="red" onSelect={() => void rowActions.deleteRecord(session)}>
        删除记录
      </ContextMenu.Item>
    </>
  );
}

interface MenuPlace {
  x: number;
  y: number;
  cellText: string;
}

// Where a context-menu event points: the pointer, or for the keyboard's menu
// key (no pointer position) the left end of the row it was pressed on.
function placeOf(event: ReactMouseEvent): MenuPlace {
  let { clientX: x, clientY: y } = event;
  const target = event.target instanceof Element ? (event.target.closest('[role="row"]') ?? event.target) : null;
  if (x === 0 && y === 0 && target) {
    const box = target.getBoundingClientRect();
    x = box.left + 8;
    y = box.top + box.height / 2;
  }
  return { x, y, cellText: cellTextAt(event.target) };
}

// The open menu, anchored to an invisible point at the pointer.
function OpenMenu({ session, place, onClose }: { session: SessionRow; place: MenuPlace; onClose: () => void }) {
  return (
    <ContextMenu.Root open modal={false} onOpenChange={(open) => !open && onClose()}>
      {createPortal(
        <ContextMenu.Trigger>
          <span
            aria-hidden="true"
            style={{ position: "fixed", left: place.x, top: place.y, width: 0, height: 0, pointerEvents: "none" }}
          />
        </ContextMenu.Trigger>,
        document.body,
      )}
      <ContextMenu.Content
        size="1"
        side="bottom"
        align="start"
        sideOffset={0}
        onKeyDown={keepInside}
        onClick={keepInside}
        onContextMenu={(event) => {
          event.preventDefault();
          keepInside(event);
        }}
        onCloseAutoFocus={(event) => event.preventDefault()}
        data-testid="session-context-menu"
      >
        <SessionMenuItems session={session} cellText={place.cellText} />
      </ContextMenu.Content>
    </ContextMenu.Root>
  );
}

type RowElement = ReactElement<{ onContextMenu?: MouseEventHandler }>;

// Wraps the element the table's rows are in (a single element that takes an
// onContextMenu prop): a right click opens the actions of `session`, the row
// the table found under the pointer. A closed menu costs one state hook; the
// menu is built when it opens. The text of the cell
// under the pointer is taken from the nearest element with role "gridcell"
// or "cell" (or a td, or an element marked data-cell).
export function SessionContextMenu({
  session,
  children,
  onOpenChange,
}: {
  session: SessionRow;
  children: RowElement;
  onOpenChange?: (open: boolean) => void;
}) {
  const [place, setPlaceState] = useState<MenuPlace | null>(null);
  const setPlace = (next: MenuPlace | null) => {
    setPlaceState(next);
    onOpenChange?.(next !== null);
  };
  const onContextMenu = (event: ReactMouseEvent) => {
    // The wrapped element's own handler runs first and may refuse the menu
    // (a right click beside any row) by preventing the default.
    children.props.onContextMenu?.(event);
    if (event.defaultPrevented) return;
    event.preventDefault();
    setPlace(placeOf(event));
  };
  return (
    <>
      {cloneElement(children, { onContextMenu })}
      {place && <OpenMenu session={session} place={place} onClose={() => setPlace(null)} />}
    </>
  );
}
