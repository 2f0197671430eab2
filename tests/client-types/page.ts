// A typed camera page, as a page project would write it against the packed
// client: it must type-check.
import { connect, CHANNELS, LocalServiceError, elementRect, type Answer, type PageEvent } from '@localservice/client';

async function show(element: HTMLElement, url: string): Promise<number> {
  const client = await connect({ channel: CHANNELS[0], timeoutMs: 5000 });
  client.addEventListener('event', (event) => console.log(event.detail.cmd));
  client.addEventListener('window.onPluginEventHandler', (event) => console.log(event.detail.uuid));
  client.addEventListener('close', (event) => console.log(event.detail.error?.code));
  client.onEvent = (event: PageEvent) => console.log(event.cmd);
  const handle = await client.attach(element, { above: ['.menu'], findBrowserMs: 5000 });
  const rect = elementRect(element, { scale: devicePixelRatio });
  try {
    const answer: Answer = await client.call('video.startPlay', { url, wndIndex: 0 });
    if (typeof answer === 'object') console.log(answer.errorCode, rect.width, handle.state?.shown);
  } catch (error) {
    if (error instanceof LocalServiceError && error.code === 'refused') return error.errorCode ?? -1;
    throw error;
  }
  await handle.detach();
  await client.close();
  return 0;
}

void show(document.body, 'rtsp://192.168.1.64/cam');
