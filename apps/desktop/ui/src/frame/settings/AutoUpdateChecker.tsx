import { Badge, Box, Button, Card, Flex, Heading, Link, Progress, Separator, Text } from "@radix-ui/themes";
import { Fragment, useEffect, useState } from "react";
import type { ReactNode } from "react";
import { toast } from "sonner";

import { Channel, invoke } from "../../platform/transport";
import { appVersion, checkForUpdate, openUrl, restartApp } from "../../platform/shell";
import type { UpdateInfo } from "../../platform/shell";
import type { DownloadEvent, DownloadProgress, Inline } from "./update";
import { NO_PROGRESS, lastCheckText, nextProgress, progressText, readReleaseNotes } from "./update";

function describe(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Downloads and installs the update the check found, reporting progress.
async function downloadAndInstall(update: UpdateInfo, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent);
  const rid = (update as UpdateInfo & { rid?: unknown }).rid;
  try {
    await invoke(
      "plugin:updater|download_and_install",
      typeof rid === "number" ? { rid, onEvent: channel } : { onEvent: channel },
    );
  } finally {
    channel.close();
  }
}

function InlineText({ content }: { content: Inline[] }) {
  return (
    <>
      {content.map((part, index) =>
        part.kind === "link" ? (
          <Link
            key={index}
            href={part.href}
            onClick={(event) => {
              event.preventDefault();
              openUrl(part.href).catch((error: unknown) => console.error("Failed to open the link:", error));
            }}
          >
            {part.text}
          </Link>
        ) : (
          <Fragment key={index}>{part.text}</Fragment>
        ),
      )}
    </>
  );
}

function ReleaseNotes({ markdown }: { markdown: string }) {
  const blocks = readReleaseNotes(markdown);
  const out: ReactNode[] = blocks.map((block, index) => {
    switch (block.kind) {
      case "heading":
        return (
          <Text as="p" key={index} size="2" weight="bold">
            <InlineText content={block.content} />
          </Text>
        );
      case "paragraph":
        return (
          <Text as="p" key={index} size="2">
            <InlineText content={block.content} />
          </Text>
        );
      case "list": {
        const items = block.items.map((item, i) => (
          <li key={i}>
            <Text size="2">
              <InlineText content={item} />
            </Text>
          </li>
        ));
        return block.ordered ? <ol key={index}>{items}</ol> : <ul key={index}>{items}</ul>;
      }
      case "rule":
        return <Separator key={index} size="4" my="2" />;
      default:
        return null;
    }
  });
  return <Box className="release-notes">{out}</Box>;
}

// The update panel: the program's version, the check, and a found update's
// download and restart.
export function AutoUpdateChecker() {
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [lastCheck, setLastCheck] = useState<Date | null>(null);
  const [found, setFound] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<DownloadProgress>(NO_PROGRESS);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let alive = true;
    appVersion().then(
      (value) => {
        if (alive) setVersion(value);
      },
      (error: unknown) => console.error("Failed to read the program's version:", error),
    );
    return () => {
      alive = false;
    };
  }, []);

  const check = async () => {
    if (checking || downloading) return;
    setChecking(true);
    const toastId = toast.loading("正在检查更新...");
    try {
      const update = await checkForUpdate();
      setLastCheck(new Date());
      if (!update) {
        toast.success("当前已是最新版本", { id: toastId });
        return;
      }
      setFound(update);
      setReady(false);
      setProgress(NO_PROGRESS);
      toast.success(`发现新版本 v${update.version}`, { id: toastId });
      setChecking(false);
      setDownloading(true);
      const downloadToast = toast.loading("正在下载更新...");
      try {
        await downloadAndInstall(update, (event) => setProgress((current) => nextProgress(current, event)));
      } catch (error) {
        toast.dismiss(downloadToast);
        throw error;
      }
      setReady(true);
      toast.success("更新下载完成，点击按钮重启应用", { id: downloadToast });
    } catch (error) {
      toast.error(`检查更新失败: ${describe(error)}`, { id: toastId });
    } finally {
      setChecking(false);
      setDownloading(false);
    }
  };

  const restart = async () => {
    toast.info("正在重启应用以安装更新...");
    try {
      await restartApp();
    } catch (error) {
      toast.error(`重启失败: ${describe(error)}`);
    }
  };

  const label = checking ? "检查中..." : downloading ? "下载中..." : "检查更新";

  return (
    <section className="settings-section" data-testid="update-checker">
      <Flex align="center" justify="between" gap="4">
        <div>
          <Heading as="h3" size="3">
            版本更新
          </Heading>
          <Text as="p" size="2" color="gray" data-testid="current-version">
            {version === null ? "加载中..." : `当前版本: v${version}`}
          </Text>
          {lastCheck && (
            <Text as="p" size="1" color="gray" data-testid="last-check">
              {lastCheckText(lastCheck)}
            </Text>
          )}
        </div>
        <Flex gap="2" align="center">
          {ready && <Badge color="green">更新已就绪</Badge>}
          {ready ? (
            <Button size="2" onClick={() => void restart()}>
              重启并安装更新
            </Button>
          ) : (
            <Button size="2" variant="soft" disabled={checking || downloading} onClick={() => void check()}>
              {label}
            </Button>
          )}
        </Flex>
      </Flex>
      {found && (
        <Card mt="3" data-testid="update-found">
          <Text as="p" size="2" weight="bold">
            发现新版本: v{found.version}
          </Text>
          {found.date && (
            <Text as="p" size="1" color="gray">
              发布日期: {found.date}
            </Text>
          )}
          {found.body && <ReleaseNotes markdown={found.body} />}
          {(downloading || ready) && (
            <Box mt="2">
              <Text as="p" size="1">
                {progressText(progress)}
              </Text>
              <Progress value={progress.percent} />
            </Box>
          )}
        </Card>
      )}
    </section>
  );
}
